"""The Windows installer under Wine's msiexec: an unattended install with its
settings on the command line, an upgrade in place to a newer package that
stays in the folder chosen at install, an install while the recognition
server is away, and a removal that keeps the register and the settings."""

import pathlib
import re
import sqlite3
import subprocess

from agent_protocol import AccessClient
from conftest import Simulator, accepts, free_port, wait_until, needs_windows_build, winpath
from msi_packages import built_package, msiexec, newer_package, properties, read, running, table

pytestmark = needs_windows_build

INSTALL_DIR = pathlib.PurePosixPath("drive_c/Program Files/Quorvane ABBYY RS Agent")
DATA_DIR = pathlib.PurePosixPath("drive_c/ProgramData/Quorvane ABBYY Recognition Server")
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
PRODUCT_KEY = r"HKLM\Software\Velmora\Quorvane\Quorvane ABBYY RS"
SETTINGS = ("ABBYYRSServer", "NetworkPort", "AllowedClients", "LogLevel", "FirewallRule")


def settings(wine):
    """The package's configuration values: name -> (type, data) as reg shows them."""
    values = {}
    for name in SETTINGS:
        match = re.search(rf"^\s*{name}\s+(REG_\w+)\s+(.*?)\s*$", wine.query_value(name), re.MULTILINE)
        if match:
            values[name] = (match.group(1), match.group(2))
    return values


def installed_products(wine):
    out = wine.run("reg", "query", UNINSTALL_KEY).stdout.decode(errors="replace")
    return set(re.findall(r"\{[0-9A-F-]{36}\}", out.upper()))


def client_version(wine, folder):
    """What the installed client says of its version, run under Wine."""
    result = wine.run(wine.prefix / folder / "quorvane-client.exe", "--version")
    assert result.returncode == 0, result
    return result.stdout.decode(errors="replace")


def test_the_package_defers_the_registration_with_a_rollback_and_keeps_the_settings():
    # What Wine's msiexec does not show: it runs every action as the one user
    # (so "no impersonation" changes nothing), it does not run rollback custom
    # actions, and it leaves a removed component's registry values in place
    # whether or not the component is permanent. Each registration action must
    # run deferred, as the local system, with a rollback action sequenced
    # right before it that undoes it.
    msi = built_package()
    actions = {row[0]: (int(row[1]), row[3]) for row in table(msi, "CustomAction")}
    sequence = {row[0]: (row[1], int(row[2])) for row in table(msi, "InstallExecuteSequence")}
    deferred, rollback, no_impersonate = 0x400, 0x100, 0x800
    for action, undo, argument, undo_argument, condition in (
            ("AgentInstall", "AgentInstallRollback", "-install", "-uninstall", "$AgentService=3"),
            ("AgentUninstall", "AgentUninstallRollback", "-uninstall", "-install", "$AgentService=2")):
        kind, target = actions[action]
        undo_kind, undo_target = actions[undo]
        assert (target, undo_target) == (argument, undo_argument)
        assert kind & (deferred | no_impersonate) == deferred | no_impersonate and not kind & rollback
        assert undo_kind & (deferred | rollback | no_impersonate) == deferred | rollback | no_impersonate
        assert sequence[action][0] == sequence[undo][0] == condition
        assert sequence[undo][1] < sequence[action][1]
    # Installed between the service's stop and start; removed after its stop.
    assert sequence["StopServices"][1] < sequence["AgentUninstall"][1] < sequence["RemoveFiles"][1]
    assert sequence["InstallFiles"][1] < sequence["AgentInstall"][1] < sequence["StartServices"][1]
    # The older package goes inside the transaction, before anything is installed.
    assert sequence["InstallInitialize"][1] < sequence["RemoveExistingProducts"][1] < \
        sequence["ProcessComponents"][1]
    # A setting is written only when given, and stays when the product goes.
    components = {row[0]: (int(row[3]), row[4]) for row in table(msi, "Component")}
    permanent = 0x10
    for component, condition in (("SettingServer", "ABBYYRSSERVER"), ("SettingPort", "NETWORKPORT"),
                                 ("SettingClients", "ALLOWEDCLIENTS"), ("SettingLogLevel", "LOGLEVEL"),
                                 ("SettingFirewall", "FIREWALLRULE")):
        attributes, given = components[component]
        assert attributes & permanent and given == condition
    # A rebuilt package of the same version replaces its twin (the maximum
    # is inclusive) instead of installing a second product beside it.
    version = properties(msi)["ProductVersion"]
    upgrades = [row for row in table(msi, "Upgrade") if row[6] == "WIX_UPGRADE_DETECTED"]
    assert [(row[2], int(row[4]) & 0x200) for row in upgrades] == [(version, 0x200)]
    files = " ".join(row[2] for row in table(msi, "File"))
    assert "StandIn" not in files and "quorvane-client.exe" in files
    # The folder chosen at install is written where the next package's
    # AppSearch reads it, and one given on the command line wins over it.
    assert [row[:2] for row in table(msi, "AppSearch")] == [["INSTALLDIR", "RememberedInstallDir"]]
    (locator,) = table(msi, "RegLocator")
    assert locator[1:] == ["2", PRODUCT_KEY[5:], "InstallDir", "18"]
    remembered = [row for row in table(msi, "Registry") if row[3] == "InstallDir"]
    assert [(row[1], row[2], row[4], row[5]) for row in remembered] == \
        [("2", PRODUCT_KEY[5:], "[INSTALLDIR]", "AgentService")]
    sequence = {row[0]: (row[1], int(row[2])) for row in table(msi, "InstallExecuteSequence")}
    assert sequence["SaveGivenInstallDir"][1] < sequence["AppSearch"][1] < \
        sequence["RestoreGivenInstallDir"][1] < sequence["CostFinalize"][1]


def test_a_bad_setting_fails_the_install_before_anything_is_installed(wine, tmp_path):
    msi = built_package()
    for setting in ("NETWORKPORT=70000", "NETWORKPORT=0", "NETWORKPORT=5985x", "LOGLEVEL=7",
                    "FIREWALLRULE=2"):
        code, log = msiexec(wine, tmp_path / "refused.log", "/i", winpath(msi), setting)
        # ERROR_INSTALL_FAILURE, of which a Linux parent sees the low byte.
        assert code == 1603 & 0xFF, (setting, log)
        # Refused by the launch conditions, before the installation began.
        # (Wine's msiexec does not write the condition's message to the log.)
        assert "LaunchConditions" in log and "InstallInitialize" not in log, (setting, log)
    assert wine.status() == ("error", "1060")
    assert not (wine.prefix / INSTALL_DIR).exists()
    assert settings(wine) == {}


def test_a_registration_that_fails_fails_the_install_and_rolls_it_back(wine, tmp_path):
    # -install reports nothing: a package whose -install registers nothing
    # stands for a failed registration, which shows as a service that cannot
    # be started. (Wine's msiexec rolls back files and registry values but
    # does not run rollback custom actions; the table test covers those.)
    broken = tmp_path / "broken.msi"
    broken.write_bytes(built_package().read_bytes())
    subprocess.run(["msibuild", str(broken), "-q", "UPDATE `CustomAction` SET `Target` = '-registers-nothing' "
                    "WHERE `Action` = 'AgentInstall'"], check=True)
    code, log = msiexec(wine, tmp_path / "broken.log", "/i", winpath(broken), "NETWORKPORT=6001")
    assert code != 0, log  # Windows says 1603; Wine's msiexec 1627, of which Linux sees 91
    assert wine.status() == ("error", "1060")
    assert not (wine.prefix / INSTALL_DIR).exists()
    assert settings(wine) == {}
    assert properties(broken)["ProductCode"].upper() not in installed_products(wine)


def test_install_upgrade_and_removal_keep_the_register_the_settings_and_the_folder(wine, tmp_path):
    msi = built_package()
    folder = pathlib.PurePosixPath("drive_c/Agents/Quorvane RS")
    version = properties(msi)["ProductVersion"]
    simulator = Simulator(tmp_path, ["Invoices"])
    port = free_port()
    log = tmp_path / "agent.log"
    register = wine.prefix / DATA_DIR / "ABBYYRSAgent.fdb"
    try:
        # The log file is no property of the package: set before, like any
        # setting made by hand.
        wine.set_value("LogFilePathSvc", winpath(log))

        # One command line installs, configures and starts the service.
        code, install_log = msiexec(wine, tmp_path / "install.log", "/i", winpath(msi),
                                    f"ABBYYRSSERVER=127.0.0.1:{simulator.port}", f"NETWORKPORT={port}",
                                    "ALLOWEDCLIENTS=127.0.0.1, 10.20.0.0/16", "LOGLEVEL=2",
                                    r"INSTALLDIR=C:\Agents\Quorvane RS" + "\\")
        assert code == 0, install_log
        wait_until(lambda: running(wine, port), what="the installed service")
        configured = {
            "ABBYYRSServer": ("REG_SZ", f"127.0.0.1:{simulator.port}"),
            "NetworkPort": ("REG_DWORD", hex(port)),
            "AllowedClients": ("REG_SZ", "127.0.0.1, 10.20.0.0/16"),
            "LogLevel": ("REG_DWORD", "0x2"),
        }
        assert settings(wine) == configured
        exe = r"C:\Agents\Quorvane RS\ABBYYRSQuorvaneAgentService.exe"
        config = wine.service_config()
        assert config["start"] == "2"  # automatic
        assert config["binary"] == f'"{exe}"'
        assert config["display"] == "ABBYY Recognition Server Quorvane Agent"
        assert config["description"].startswith("Агент отслеживает все рапозноваемые документы")
        assert config["account"] == "LocalSystem"
        assert f"ServiceMain: version {version}" in read(log)
        assert not (wine.prefix / folder / "RecognitionServerStandIn.dll").exists()
        assert not (wine.prefix / INSTALL_DIR).exists()
        assert version in client_version(wine, folder)

        # A client reads the register.
        page = tmp_path / "page.pdf"
        page.write_bytes(b"%PDF" + bytes(5000))
        assert simulator.complete("Invoices", [("C:\\in\\first.tif", "", [winpath(page)])]) == "OK 1"
        with AccessClient(port) as client:
            wait_until(lambda: client.stats(0)[0] == 1, what="the first document")
            assert client.file_data(winpath(page)) == page.read_bytes()

        # A newer package, given no settings, replaces the older in place.
        newer = newer_package(msi, tmp_path)
        code, upgrade_log = msiexec(wine, tmp_path / "upgrade.log", "/i", winpath(newer))
        assert code == 0, upgrade_log
        wait_until(lambda: running(wine, port), what="the upgraded service")
        # In the folder of the first install, though the upgrade named none.
        assert wine.service_config()["binary"] == f'"{exe}"'
        assert not (wine.prefix / INSTALL_DIR).exists()
        products = installed_products(wine)
        assert properties(newer)["ProductCode"].upper() in products
        assert properties(msi)["ProductCode"].upper() not in products
        assert settings(wine) == configured
        assert read(log).count(f"ServiceMain: version {version}") == 2, "not restarted by the upgrade"
        with AccessClient(port) as client:
            assert [doc[3] for doc in client.documents(0)] == ["C:\\in\\first.tif"]
        assert simulator.complete("Invoices", [("C:\\in\\second.tif", "", [])]) == "OK 1"
        with AccessClient(port) as client:
            wait_until(lambda: client.stats(0)[0] == 2, what="a document after the upgrade")

        # The older package refuses to go back over the newer one.
        code, downgrade_log = msiexec(wine, tmp_path / "downgrade.log", "/i", winpath(msi))
        assert code == 1603 & 0xFF, downgrade_log
        assert installed_products(wine) >= {properties(newer)["ProductCode"].upper()}
        assert properties(msi)["ProductCode"].upper() not in installed_products(wine)
        assert running(wine, port)

        # Removal stops and removes the service and its file; the register and
        # the settings stay.
        code, remove_log = msiexec(wine, tmp_path / "remove.log", "/x", winpath(newer))
        assert code == 0, remove_log
        wait_until(lambda: wine.status() == ("error", "1060"), what="the service removed")
        assert not accepts(port)
        assert not (wine.prefix / folder).exists()
        assert installed_products(wine).isdisjoint(
            {properties(newer)["ProductCode"].upper(), properties(msi)["ProductCode"].upper()})
        assert settings(wine) == configured
        with sqlite3.connect(register) as db:
            names = sorted(row[0] for row in db.execute("SELECT SF_FileName FROM SourceFiles"))
        assert names == ["C:\\in\\first.tif", "C:\\in\\second.tif"]
    finally:
        simulator.stop()


def test_an_install_while_the_recognition_server_is_away_succeeds_and_leaves_the_service_stopped(
        wine, tmp_path):
    # As the README says: the install does not wait for the service, which
    # stops again when it cannot reach the recognition server. Also: the
    # client comes with the agent, -install asks the firewall for a rule of
    # the port limited to the other machines of ALLOWEDCLIENTS (Wine's firewall
    # keeps no rules, so only the request shows, in the log), and the removal
    # leaves no ServiceFilePath naming the deleted program.
    msi = built_package()
    away, port = free_port(), free_port()
    log = tmp_path / "agent.log"
    wine.set_value("LogFilePathSvc", winpath(log))
    try:
        code, install_log = msiexec(wine, tmp_path / "install.log", "/i", winpath(msi),
                                    f"ABBYYRSSERVER=127.0.0.1:{away}", f"NETWORKPORT={port}",
                                    "ALLOWEDCLIENTS=127.0.0.1, 10.0.0.7, 192.168.10.0/24", "LOGLEVEL=1")
        assert code == 0, install_log
        wait_until(lambda: "Can't connect to ABBYY RS Server" in read(log) and
                   wine.status() == ("1", "1066", "1"),
                   what="the service stopped for want of the recognition server")
        assert not accepts(port)
        assert properties(msi)["ProductVersion"] in client_version(wine, INSTALL_DIR)
        rule = f"TCP port {port} from 10.0.0.7,192.168.10.0/255.255.255.0"
        assert (f"-install: the firewall rule lets in {rule}." in read(log) or
                f"-install: the firewall rule for {rule} cannot be made: " in read(log)), read(log)
        assert "REG_SZ" in wine.query_value("ServiceFilePath")
        configured = settings(wine)

        # The README's repair registers the service again, with its rule, and
        # leaves the settings as they are.
        code, repair_log = msiexec(wine, tmp_path / "repair.log", "/i", winpath(msi), "REINSTALL=ALL",
                                   "REINSTALLMODE=a")
        assert code == 0, repair_log
        assert read(log).count(f"-install: the firewall rule lets in {rule}.") == 2, read(log)
        assert settings(wine) == configured

        code, remove_log = msiexec(wine, tmp_path / "remove.log", "/x", winpath(msi))
        assert code == 0, remove_log
        assert wine.status() == ("error", "1060")
        assert not (wine.prefix / INSTALL_DIR).exists()
        assert "REG_SZ" not in wine.query_value("ServiceFilePath")
        assert "-uninstall failed" not in read(log)
    finally:
        msiexec(wine, tmp_path / "cleanup.log", "/x", winpath(msi))
