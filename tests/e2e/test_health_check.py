"""status --check over a short soak of the console agent: jobs flow while a
monitoring command asks again and again, through a pause and continue and a
stop and start. Only the spans in which the agent truly is not answering may
be anything but OK. HEALTH_SOAK_SECONDS sets the length of each running span
(short by default; longer on demand)."""

import os
import signal
import subprocess
import threading
import time

from conftest import BIN, DEADLINE, free_port, wait_until

HEALTH_SOAK_SECONDS = float(os.environ.get("HEALTH_SOAK_SECONDS", "6"))


def check(port):
    shown = subprocess.run([str(BIN / "quorvane-client"), "--port", str(port), "status", "--check"],
                           capture_output=True, text=True, timeout=DEADLINE)
    lines = shown.stdout.splitlines()
    assert len(lines) == 1, shown
    word = {0: "OK - ", 1: "WARNING - ", 2: "CRITICAL - ", 3: "UNKNOWN - "}[shown.returncode]
    assert lines[0].startswith(word), shown
    return shown.returncode, lines[0]


def start(agent, simulator, port):
    agent.start()
    wait_until(lambda: simulator.listening("Invoices") == "OK 1", what="listening")


def all_ok_for(port, seconds):
    """Asks for the verdict again and again while jobs flow; every one is OK."""
    verdicts = []
    until = time.monotonic() + seconds
    while time.monotonic() < until or len(verdicts) < 3:
        verdicts.append(check(port))
    assert all(code == 0 for code, _ in verdicts), [line for code, line in verdicts if code != 0]
    return verdicts


def test_no_false_alarm_through_pause_continue_stop_and_start(agent, simulator):
    port = free_port()
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=port, LogLevel=0)
    flowing = threading.Event()
    flowing.set()
    done = threading.Event()

    def jobs():
        n = 0
        while not done.is_set():
            if flowing.is_set():
                simulator.burst(20, f"flow{n}")
                n += 1
            done.wait(0.05)  # pacing, not a wait for an event

    start(agent, simulator, port)
    feeder = threading.Thread(target=jobs)
    feeder.start()
    try:
        all_ok_for(port, HEALTH_SOAK_SECONDS)

        agent.signal(signal.SIGTSTP)
        wait_until(lambda: simulator.listening("Invoices") == "OK 0", what="paused")
        # A paused agent closes its access port: it does not answer.
        wait_until(lambda: check(port)[0] == 2, what="the pause seen as critical")
        assert "does not answer" in check(port)[1]
        agent.signal(signal.SIGCONT)
        wait_until(lambda: simulator.listening("Invoices") == "OK 1", what="continued")
        wait_until(lambda: check(port)[0] != 2, what="answering again")
        # The pause's gap, with no folders to look into, is a note, not a fault.
        verdicts = all_ok_for(port, HEALTH_SOAK_SECONDS)
        assert "capture gap(s) kept" in verdicts[-1][1]

        flowing.clear()
        agent.signal(signal.SIGTERM)
        assert agent.process.wait(timeout=120) == 0
        code, line = check(port)
        assert code == 2 and "does not answer" in line
        flowing.set()
        start(agent, simulator, port)
        wait_until(lambda: check(port)[0] != 2, what="answering after the start")
        all_ok_for(port, HEALTH_SOAK_SECONDS)
    finally:
        done.set()
        feeder.join(timeout=DEADLINE)
        if agent.process.poll() is None:
            agent.signal(signal.SIGTERM)
            agent.process.wait(timeout=120)
