"""Fixtures that run the agent, the recognition-server simulator and a
protocol client as separate processes on loopback, each test in folders and
ports of its own."""

import os
import pathlib
import signal
import socket
import subprocess
import time
import urllib.parse

import pytest

BIN = pathlib.Path(os.environ.get("AGENT_BIN", pathlib.Path(__file__).resolve().parents[2] / "build" / "linux-asan" / "bin"))
DEADLINE = 60.0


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
    def __init__(self, folder, workflows):
        port_file = folder / "simulator.port"
        args = [str(BIN / "rs_simulator"), "--port", "0", "--port-file", str(port_file)]
        for name in workflows:
            args += ["--workflow", text_word(name)]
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

    def listening(self, workflow):
        return self.send(f"LISTENING {text_word(workflow)}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=DEADLINE)


class Agent:
    """The agent in console mode with a configuration of its own."""

    def __init__(self, folder):
        self.folder = folder
        self.config = folder / "agent.conf"
        self.data = folder / "appdata"
        self.env = dict(os.environ, QUORVANE_CONFIG_FILE=str(self.config),
                        QUORVANE_COMMON_APPDATA=str(self.data))
        self.process = None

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
        self.process = subprocess.Popen([str(BIN / "ABBYYRSQuorvaneAgentService"), "-debug"], env=self.env,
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
