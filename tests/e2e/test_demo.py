"""The demo and the setup it runs, as a new user meets them: the demo keeps to
ports of its own, and setup without sudo says what to run instead."""

import os
import pathlib
import re
import socket
import sqlite3
import subprocess
import threading

from conftest import BIN, DEADLINE

ROOT = pathlib.Path(__file__).resolve().parents[2]


class Squatter:
    """Holds a free port on every address, as another agent would, and counts
    who connects."""

    def __init__(self):
        self.connections = 0
        self.sock = socket.socket()
        self.sock.bind(("", 0))
        self.port = self.sock.getsockname()[1]
        self.sock.listen()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self.sock.close()


def test_the_demo_keeps_off_ports_another_program_holds(tmp_path):
    # The ports it prefers (its defaults, here others so as not to meet a
    # neighbour's test) are held by another program.
    simulator, agent = Squatter(), Squatter()
    try:
        demo = tmp_path / "demo"
        result = subprocess.run(["bash", str(ROOT / "tools" / "demo.sh")], capture_output=True, text=True,
                                timeout=10 * DEADLINE,
                                env=dict(os.environ, AGENT_BIN=str(BIN), DEMO_DIR=str(demo),
                                         DEMO_SIMULATOR_PORT=str(simulator.port),
                                         DEMO_AGENT_PORT=str(agent.port)))
        assert result.returncode == 0, result.stdout + result.stderr
    finally:
        simulator.close()
        agent.close()
    assert (simulator.connections, agent.connections) == (0, 0)
    out = result.stdout
    assert f"port {simulator.port} is taken: the simulator uses" in out
    assert f"port {agent.port} is taken: the agent uses" in out
    # It ends with the commands to start both again, on the ports it used.
    simulator_port = int(re.search(r"rs_simulator --port (\d+) --workflow Invoices &", out).group(1))
    agent_port = int(re.search(r"quorvane-client --port (\d+) documents", out).group(1))
    assert {simulator_port, agent_port}.isdisjoint({simulator.port, agent.port})
    assert f"QUORVANE_CONFIG_FILE={demo}/agent.conf" in out
    assert "Document 3 has left the list: one of its result files, invoice-3.pdf" in out
    # Its documents went to its own register: document 3 left it at the check.
    register = demo / "appdata" / "Quorvane ABBYY Recognition Server" / "ABBYYRSAgent.fdb"
    with sqlite3.connect(register) as db:
        sources = [row[0] for row in db.execute("SELECT SF_FileName FROM SourceFiles ORDER BY SF_ID")]
        removed = [row[0] for row in db.execute("SELECT RF_FileName FROM RecognizedFiles WHERE RF_Deleted = 1")]
    assert sources == [str(demo / "in" / "invoice-1.tif"), str(demo / "in" / "invoice-2.tif")]
    assert removed == [str(demo / "out" / "invoice-3.pdf")]


def test_setup_without_sudo_names_what_to_run_as_root(tmp_path):
    # A user who is not root, on a machine with no sudo and nothing installed.
    tools = tmp_path / "path"
    tools.mkdir()
    for name in ("grep", "sed", "mktemp", "cat", "rm", "cp", "tail", "dirname"):
        (tools / name).symlink_to(subprocess.run(["bash", "-c", f"command -v {name}"], capture_output=True,
                                                 text=True, check=True).stdout.strip())
    for name, script in (("id", "echo 1000"), ("dpkg-query", "exit 1")):
        (tools / name).write_text(f"#!/bin/sh\n{script}\n")
        (tools / name).chmod(0o755)
    result = subprocess.run(["/bin/bash", str(ROOT / "tools" / "setup.sh"), "--demo"], capture_output=True,
                            text=True, env={"PATH": str(tools)}, timeout=DEADLINE)
    assert result.returncode == 1
    assert "command not found" not in result.stderr
    assert "there is no sudo here" in result.stderr
    assert f"su -c 'bash {ROOT}/tools/setup.sh --demo'" in result.stderr
    install = re.search(r"apt-get install -y --no-install-recommends (.*)", result.stderr).group(1).split()
    # The demo's packages only: no Wine, MinGW-w64 or Clang.
    assert "cmake" in install and "libsodium-dev" in install
    assert not [p for p in install if "wine" in p or "mingw" in p or "clang" in p]
