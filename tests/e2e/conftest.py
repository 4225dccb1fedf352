"""Fixtures that run the agent, the recognition-server simulator and a
protocol client as separate processes on loopback, each test in folders and
ports of its own; and the Windows build's, under Wine in a private prefix."""

import os
import pathlib
import signal
import socket
import subprocess
import time
import urllib.parse

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(os.environ.get("AGENT_BIN", ROOT / "build" / "linux-asan" / "bin"))
# The optimised build, for measures the sanitizers' own memory would swamp.
RELEASE_BIN = os.environ.get("AGENT_RELEASE_BIN")
WIN_BIN = pathlib.Path(os.environ.get("AGENT_WINDOWS_BIN", ROOT / "build" / "windows" / "bin"))
WINE = "/usr/lib/wine/wine64"
KEY = r"HKLM\Software\Velmora\Quorvane\Quorvane ABBYY RS\Params"
SERVICE = "ABBYYRSQuorvaneAgentService"
DEADLINE = 60.0
# What Wine prints when it could not start a program at all.
NOT_STARTED = b"ShellExecuteEx failed"


def wait_until(condition, deadline=DEADLINE, what="condition"):
    end = time.monotonic() + deadline
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    """Whether something listens on the loopback port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def text_word(value):
    return "=" + urllib.parse.quote(value, safe="-_.~") if value else "-"


class Simulator:
    def __init__(self, folder, workflows, complete_unheard=False):
        """complete_unheard: jobs go on completing while nobody listens (OK 0)."""
        port_file = folder / "simulator.port"
        args = [str(BIN / "rs_simulator"), "--port", "0", "--port-file", str(port_file)]
        for name in workflows:
            args += ["--workflow", text_word(name)]
        if complete_unheard:
            args.append("--complete-unheard")
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: port_file.exists() and port_file.read_text().strip(), what="simulator port")
        self.port = int(port_file.read_text().strip())

    def send(self, line):
        result = subprocess.run([str(BIN / "rs_simulator"), "--send", line, "--port", str(self.port)],
                                capture_output=True, text=True, timeout=DEADLINE)
        return result.stdout.strip()

    def complete(self, workflow, items, flag=0):
        """items: (source, password, [results])"""
        words = []
        for source, password, results in items:
            words.append(",".join([text_word(source), text_word(password)] + [text_word(r) for r in results]))
        return self.send(f"COMPLETE {text_word(workflow)} {flag} " + " ".join(words))

    def burst(self, count, prefix, password="", workflow="Invoices", results=1):
        """Completes count one-document jobs (C:\\in\\prefix-i.tif) back to back
        over one connection; returns how many reached a client."""
        lines = []
        for i in range(count):
            words = ",".join([text_word(f"C:\\in\\{prefix}-{i}.tif"), text_word(password)] +
                             [text_word(f"C:\\out\\{prefix}-{i}-{r}.pdf") for r in range(results)])
            lines.append(f"COMPLETE {text_word(workflow)} 0 {words}\n")
        replies = b""
        with socket.create_connection(("127.0.0.1", self.port), timeout=DEADLINE) as s:
            s.sendall("".join(lines).encode())
            while replies.count(b"\n") < count:
                chunk = s.recv(65536)
                if not chunk:
                    break
                replies += chunk
        return replies.decode().splitlines().count("OK 1")

    def listening(self, workflow):
        return self.send(f"LISTENING {text_word(workflow)}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=DEADLINE)


class Agent:
    """The agent in console mode with a configuration of its own."""

    def __init__(self, folder, bin_dir=None):
        self.folder = folder
        self.bin_dir = pathlib.Path(bin_dir) if bin_dir else BIN
        self.config = folder / "agent.conf"
        self.data = folder / "appdata"
        self.env = dict(os.environ, QUORVANE_CONFIG_FILE=str(self.config),
                        QUORVANE_COMMON_APPDATA=str(self.data))
        self.process = None
        self.command_prefix = []  # e.g. to run it in a mount namespace of the test's

    @property
    def product_folder(self):
        return self.data / "Quorvane ABBYY Recognition Server"

    @property
    def log_path(self):
        return self.product_folder / "ABBYYRSQuorvaneAgentService.log"

    @property
    def register_path(self):
        return self.product_folder / "ABBYYRSAgent.fdb"

    def configure(self, **values):
        lines = []
        for name, value in values.items():
            if isinstance(value, int):
                lines.append(f"{name} = dword:{value}")
            else:
                lines.append(f'{name} = sz:"{value}"')
        self.config.write_text("\n".join(lines) + "\n")

    def log(self):
        return self.log_path.read_text(encoding="utf-8", errors="replace") if self.log_path.exists() else ""

    def start(self):
        self.process = subprocess.Popen([*self.command_prefix, str(self.bin_dir / "ABBYYRSQuorvaneAgentService"), "-debug"],
                                        env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return self.process

    def signal(self, sig):
        self.process.send_signal(sig)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=DEADLINE)


@pytest.fixture
def simulator(tmp_path):
    sim = Simulator(tmp_path, ["Invoices", "Сканы"])
    yield sim
    sim.stop()


@pytest.fixture
def agent(tmp_path):
    a = Agent(tmp_path)
    yield a
    a.stop()


needs_windows_build = pytest.mark.skipif(
    not (WIN_BIN / "ABBYYRSQuorvaneAgentService.exe").exists() or not os.path.exists(WINE),
    reason="no Windows build or no Wine")


def winpath(path):
    return "Z:" + str(path).replace("/", "\\")


class Wine:
    """A private Wine prefix whose server stays up until stop()."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run(["bash", str(ROOT / "tools" / "wine-prefix.sh"), "start", str(prefix)], check=True,
                       timeout=300)

    def run(self, *args, check=False, cwd=None, capture=True, timeout=DEADLINE):
        """Runs a Wine program and waits for it. capture=False leaves its output
        alone, for a program that starts another that outlives it (which would
        hold the pipes open)."""
        output = subprocess.PIPE if capture else subprocess.DEVNULL
        for _ in range(3):
            result = subprocess.run([WINE, *map(str, args)], env=self.env, stdout=output,
                                    stderr=output, timeout=timeout, cwd=cwd)
            # On a loaded machine Wine's loader now and then fails to start a
            # program at all and falls back to its shell, which says so; the
            # program never ran, so running it again is safe.
            if not (capture and result.returncode != 0 and
                    NOT_STARTED in (result.stdout or b"") + (result.stderr or b"")):
                break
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

    def service_config(self):
        """The registration as the Service Control Manager reports it: start,
        account, binary, display, description; empty when there is none."""
        result = self.run(WIN_BIN / "service_control_tool.exe", "config")
        if result.returncode != 0:
            return {}
        lines = result.stdout.decode("utf-8").splitlines()
        return dict(line.split(" ", 1) if " " in line else (line, "") for line in lines)

    def unix_path(self, windows_path):
        """Where a C: drive path lies in the prefix."""
        assert windows_path[:3].upper() == "C:\\", windows_path
        return self.prefix / "drive_c" / windows_path[3:].replace("\\", "/")

    def stop(self):
        subprocess.run(["bash", str(ROOT / "tools" / "wine-prefix.sh"), "stop", str(self.prefix)], timeout=120)


@pytest.fixture(scope="module")
def wine(tmp_path_factory):
    """A prefix with the recognition-server stand-in registered from the build."""
    w = Wine(tmp_path_factory.mktemp("wine") / "prefix")
    w.run("regsvr32", "/s", WIN_BIN / "RecognitionServerStandIn.dll", check=True)
    yield w
    w.agent("-uninstall")
    w.stop()


@pytest.fixture
def service(wine, tmp_path):
    """The service installed from the build, logging everything to a file of
    the test's; yields the log's path."""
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
