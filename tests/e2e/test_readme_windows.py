"""The README's Windows section followed as written, under Wine: its command
blocks run one line at a time through cmd, in a fresh prefix, from the build
folder, as an operator would type them into an administrator's console. Only
the ports differ (free ones instead of 5985 and 7461, so as not to meet a
neighbour), and the test waits where a person would see a window open or
a job arrive."""

import ipaddress
import re

from conftest import ROOT, SERVICE, WIN_BIN, Wine, accepts, free_port, needs_windows_build, wait_until

pytestmark = needs_windows_build

README = ROOT / "README.md"


def walk():
    """The lines of the section's command blocks, in order."""
    text = README.read_text(encoding="utf-8")
    start = text.index("## Installing and operating the service on Windows")
    section = text[start:text.index("\n## ", start + 1)]
    blocks = re.findall(r"```bat\n(.*?)```", section, re.S)
    assert blocks, "the Windows section has no commands to follow"
    return [line for block in blocks for line in block.splitlines() if line.strip()]


def install_line():
    """The section's msiexec line that installs the package."""
    text = README.read_text(encoding="utf-8")
    (line,) = re.findall(r"^msiexec /i .*$", text, re.M)
    return line


def test_the_readmes_install_line_keeps_the_client_on_the_server_admitted():
    # ALLOWEDCLIENTS replaces the loopback-only default: a list without
    # loopback would shut out quorvane-client on the server itself.
    (value,) = re.findall(r'ALLOWEDCLIENTS="([^"]*)"', install_line())
    networks = [ipaddress.ip_network(entry, strict=False) for entry in re.split(r"[,; \t]+", value) if entry]
    assert any(ipaddress.ip_address("127.0.0.1") in network for network in networks), value
    assert any(not network.is_loopback for network in networks), value


def words(line):
    """The line's words as cmd splits them: blanks outside double quotes."""
    return [word.replace('"', "") for word in re.findall(r'(?:[^\s"]|"[^"]*")+', line)]


def test_the_readme_installs_tries_and_removes_the_service_on_a_test_machine(tmp_path):
    wine = Wine(tmp_path / "prefix")
    agent_port, simulator_port = free_port(), free_port()
    folder = WIN_BIN
    seen = set()

    def sc_query():
        return wine.run("sc", "query", SERVICE).stdout.decode(errors="replace")

    try:
        for line in walk():
            line = line.replace("5985", str(agent_port)).replace("7461", str(simulator_port))
            args = words(line)
            if args[:2] == ["cd", "/d"]:
                folder = wine.unix_path(args[2])
                continue
            if args[0] == "quorvane-client.exe":
                # The agent writes the job's document within a moment.
                def listed():
                    r = wine.run("cmd", "/c", *args, cwd=folder)
                    return r if r.returncode == 0 and b"C:\\in\\scan.tif" in r.stdout else None
                result = wait_until(listed, what="the document in the client's list")
            else:
                result = wine.run("cmd", "/c", *args, cwd=folder, capture=args[0] != "start")
            assert result.returncode == 0, (line, result)
            out = (result.stdout or b"").decode(errors="replace")
            command = " ".join(args[:2]) if args[0].endswith(".exe") else args[0]
            seen.add(command)
            if args[0] == "start":
                wait_until(lambda: accepts(simulator_port), what="the simulator")
            elif args[1:2] == ["-start"]:
                assert "RUNNING" in sc_query()
            elif args[1:2] == ["-stop"]:
                assert "STOPPED" in sc_query()
            elif args[1:2] == ["-uninstall"]:
                assert SERVICE not in sc_query()
            elif "COMPLETE" in line:
                assert out.strip() == "OK 1"
            elif args[0] == "quorvane-client.exe":
                assert "password: secret" in out and "C:\\out\\scan.txt" in out
        # The walk went the whole way: installed from the program folder with
        # the stand-in registered there, a job run, and everything removed.
        assert {"regsvr32", "start", "reg", "ABBYYRSQuorvaneAgentService.exe -install",
                "ABBYYRSQuorvaneAgentService.exe -start", "quorvane-client.exe --port",
                "ABBYYRSQuorvaneAgentService.exe -uninstall"} <= seen
        assert not accepts(simulator_port)
    finally:
        wine.stop()
