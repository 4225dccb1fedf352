"""The Windows build as a real service under Wine: installed, started and
controlled through Wine's Service Control Manager, registry and tools, with
the recognition-server stand-in registered by regsvr32."""

import os
import pathlib
import sqlite3
import subprocess

import pytest

from agent_protocol import AccessClient
from conftest import accepts, DEADLINE, Simulator, free_port, wait_until

ROOT = pathlib.Path(__file__).resolve().parents[2]
WIN_BIN = pathlib.Path(os.environ.get("AGENT_WINDOWS_BIN", ROOT / "build" / "windows" / "bin"))
WINE = "/usr/lib/wine/wine64"
KEY = r"HKLM\Software\Velmora\Quorvane\Quorvane ABBYY RS\Params"
SERVICE = "ABBYYRSQuorvaneAgentService"

pytestmark = pytest.mark.skipif(
    not (WIN_BIN / "ABBYYRSQuorvaneAgentService.exe").exists() or not os.path.exists(WINE),
    reason="no Windows build or no Wine")


def winpath(path):
    return "Z:" + str(path).replace("/", "\\")


class Wine:
    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run(["bash", str(ROOT / "tools" / "wine-prefix.sh"), "start", str(prefix)], check=True,
                       timeout=300)

    def run(self, *args, check=False):
        result = subprocess.run([WINE, *map(str, args)], env=self.env, capture_output=True, timeout=DEADLINE)
        if check:
            assert result.returncode == 0, result
        return result

    def agent(self, *args):
        return self.run(WIN_BIN / "ABBYYRSQuorvaneAgentService.exe", *args)

    def status(self):
        out = self.run(WIN_BIN / "service_control_tool.exe", "status").stdout.decode().split()
        return tuple(out)

    def control(self, code):
        return self.run(WIN_BIN / "service_control_tool.exe", "control", code).stdout.decode().split()

    def set_value(self, name, value):
        kind = "REG_DWORD" if isinstance(value, int) else "REG_SZ"
        self.run("reg", "add", KEY, "/v", name, "/t", kind, "/d", str(value), "/f", check=True)

    def delete_value(self, name):
        self.run("reg", "delete", KEY, "/v", name, "/f")

    def query_value(self, name):
        return self.run("reg", "query", KEY, "/v", name).stdout.decode(errors="replace")

    def stop(self):
        subprocess.run(["bash", str(ROOT / "tools" / "wine-prefix.sh"), "stop", str(self.prefix)], timeout=120)


@pytest.fixture(scope="module")
def wine(tmp_path_factory):
    w = Wine(tmp_path_factory.mktemp("wine") / "prefix")
    w.run("regsvr32", "/s", WIN_BIN / "RecognitionServerStandIn.dll", check=True)
    yield w
    w.agent("-uninstall")
    w.stop()


@pytest.fixture
def service(wine, tmp_path):
    log = tmp_path / "agent.log"
    for name in ("NetworkPort", "DataBaseFilePath", "ABBYYRSServer"):
        wine.delete_value(name)
    wine.set_value("LogLevel", 2)
    wine.set_value("LogFilePathSvc", winpath(log))
    wine.set_value("DataBaseFilePath", winpath(tmp_path / "register.fdb"))
    assert wine.agent("-install").returncode == 0
    yield log
    wine.agent("-uninstall")
    wait_until(lambda: wine.status()[0] == "error", what="service removed")


def read(log):
    return log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""


def test_the_service_runs_jobs_controls_and_stops_in_order(wine, service, tmp_path):
    simulator = Simulator(tmp_path, ["Invoices"])
    try:
        port = free_port()
        wine.set_value("ABBYYRSServer", f"127.0.0.1:{simulator.port}")
        wine.set_value("NetworkPort", port)
        wine.agent("-start")
        assert wine.status() == ("4", "0", "0")
        assert "RUNNING" in wine.run("sc", "query", SERVICE).stdout.decode()

        page = tmp_path / "page.pdf"
        page.write_bytes(b"%PDF" + bytes(70000))
        assert simulator.complete("Invoices", [("C:\\in\\scan.tif", "pw", [winpath(page), "C:\\out\\gone.txt"])]) == "OK 1"
        with AccessClient(port) as client:
            wait_until(lambda: client.stats(0)[0] == 1, what="document")
            (doc,) = client.documents(0)
            assert doc[2:] == ("pw", "C:\\in\\scan.tif", [winpath(page), "C:\\out\\gone.txt"])
            assert client.file_data(winpath(page)) == page.read_bytes()

        wine.control(2)
        wait_until(lambda: wine.status()[0] == "7", what="paused")
        wait_until(lambda: not accepts(port) and simulator.listening("Invoices") == "OK 0", what="paused parts")
        wine.control(3)
        wait_until(lambda: wine.status()[0] == "4" and accepts(port), what="continued")
        assert simulator.listening("Invoices") == "OK 1"

        wine.control(128)
        with AccessClient(port) as client:
            wait_until(lambda: client.removals(0)[2] == ["C:\\out\\gone.txt"], what="check removal")
        wine.control(129)
        wine.control(200)
        wait_until(lambda: "ServerCtrlHandler: Unknown Code !" in read(service), what="code 200")
        assert "ServerCtrlHandler: 128" in read(service) and "ServerCtrlHandler: 129" in read(service)

        # A console instance beside the running service is refused.
        wine.agent("-debug")
        wait_until(lambda: "Service already started." in read(service), what="second instance")

        assert simulator.complete("Invoices", [("C:\\in\\last.tif", "", ["C:\\out\\last.pdf"])]) == "OK 1"
        wait_until(lambda: "CClientEventsListener::raw_OnJobComplete" in read(service), what="job event")
        wine.agent("-stop")
        assert wine.status() == ("1", "0", "0")
        with sqlite3.connect(tmp_path / "register.fdb") as db:
            names = [row[0] for row in db.execute("SELECT SF_FileName FROM SourceFiles")]
        assert "C:\\in\\last.tif" in names
    finally:
        simulator.stop()


def test_an_unreachable_server_ends_the_start_with_the_service_error_and_defaults_apply(
        wine, service, tmp_path):
    wine.delete_value("DataBaseFilePath")
    wine.set_value("ABBYYRSServer", f"127.0.0.1:{free_port()}")
    wine.agent("-start")
    wait_until(lambda: wine.status()[0] == "1", what="stopped")
    assert wine.status() == ("1", "1066", "1")
    log = read(service)
    assert "ServiceWorking: Can't connect to ABBYY RS Server." in log
    assert "ServiceWorking: Can't get network port from registry. Using default port number (5985)." in log
    assert "ServiceWorking: Network port number: 5985" in log
    assert "NimbrelServer has stopped." in log
    assert not accepts(5985)
    assert "C:\\ProgramData\\Quorvane ABBYY Recognition Server\\ABBYYRSAgent.fdb" in wine.query_value(
        "DataBaseFilePath")
