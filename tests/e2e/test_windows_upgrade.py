"""A major upgrade under Wine's msiexec while the recognition server goes on
completing jobs: the old service stops, the new one starts, and the capture
gap between them is reconciled from the result folders (BackfillMode 1), so
that every job completed is in the register once."""

import datetime
import json
import re
import socket
import subprocess
import threading
import time

from agent_protocol import AccessClient
from conftest import BIN, DEADLINE, Simulator, free_port, needs_windows_build, text_word, wait_until, winpath
from msi_packages import built_package, msiexec, newer_package, read, running

pytestmark = needs_windows_build

JOBS_PER_SECOND = 20
# The reconciliation looks again a minute after a pass that found files
# still being written: with jobs going on across the restart, its first pass
# usually does.
RECONCILED_DEADLINE = 240
GAP_LINE = re.compile(r"GapReconciliation: capture gap (\d+) \((\w+), from (\S+) to (\S+)\): (\d+) files in "
                      r"(\d+) documents not in the register were found; (\d+) documents registered")


class SteadyJobs:
    """Completes one-document jobs at a steady rate on a thread of its own,
    alternating the workflows, each job's result written to its workflow's
    output folder before the job completes, as the server does. Keeps every
    job with the simulator's answer ("OK n": completed, heard by n agents)."""

    def __init__(self, simulator, outputs, rate=JOBS_PER_SECOND):
        self.simulator, self.outputs, self.period = simulator, outputs, 1.0 / rate
        self.jobs = []  # (result file as the agent names it, answer)
        self.lock = threading.Lock()
        self.halt = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self.halt.set()
        if self.thread.is_alive():
            self.thread.join(timeout=DEADLINE)

    def run(self):
        workflows = list(self.outputs)
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.simulator.port), timeout=DEADLINE) as s:
            replies = s.makefile("r", encoding="ascii")
            n = 0
            while not self.halt.is_set():
                workflow = workflows[n % len(workflows)]
                result = self.outputs[workflow] / f"job-{n}.pdf"
                result.write_bytes(b"%PDF" + str(n).encode())
                item = ",".join([text_word(f"C:\\in\\job-{n}.tif"), "-", text_word(winpath(result))])
                s.sendall(f"COMPLETE {text_word(workflow)} 0 {item}\n".encode())
                answer = replies.readline().strip()
                with self.lock:
                    self.jobs.append((winpath(result), answer))
                n += 1
                # Paced, not waiting for anything: the next job's time.
                self.halt.wait(max(0.0, started + n * self.period - time.monotonic()))

    def answers(self):
        with self.lock:
            return [answer for _, answer in self.jobs]

    def completed(self):
        with self.lock:
            return [name for name, answer in self.jobs if answer.startswith("OK")]


def status(port):
    shown = subprocess.run([str(BIN / "quorvane-client"), "--port", str(port), "status", "--json"],
                           capture_output=True, text=True, timeout=DEADLINE)
    return json.loads(shown.stdout) if shown.returncode == 0 else None


def documents(port):
    with AccessClient(port, timeout=DEADLINE) as client:
        return client.documents(0)


def seconds_between(start, end):
    parse = lambda text: datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return (parse(end) - parse(start)).total_seconds()


def test_an_upgrade_while_jobs_complete_registers_every_job_once(wine, tmp_path):
    msi = built_package()
    newer = newer_package(msi, tmp_path)
    outputs = {"Invoices": tmp_path / "out-invoices", "Scans": tmp_path / "out-scans"}
    for folder in outputs.values():
        folder.mkdir()
    simulator = Simulator(tmp_path, list(outputs), complete_unheard=True)
    port = free_port()
    log = tmp_path / "agent.log"
    try:
        wine.set_value("LogFilePathSvc", winpath(log))
        wine.set_value("BackfillFolders", ";".join(winpath(folder) for folder in outputs.values()))
        wine.set_value("BackfillMode", 1)
        code, install_log = msiexec(wine, tmp_path / "install.log", "/i", winpath(msi),
                                    f"ABBYYRSSERVER=127.0.0.1:{simulator.port}", f"NETWORKPORT={port}",
                                    "LOGLEVEL=1")
        assert code == 0, install_log
        wait_until(lambda: running(wine, port), what="the installed service")

        with SteadyJobs(simulator, outputs) as jobs:
            wait_until(lambda: jobs.answers().count("OK 1") >= JOBS_PER_SECOND, what="jobs heard before")
            code, upgrade_log = msiexec(wine, tmp_path / "upgrade.log", "/i", winpath(newer))
            assert code == 0, upgrade_log
            # (Both packages hold the same build: the starts are counted.)
            wait_until(lambda: running(wine, port) and read(log).count("ServiceMain: version") == 2,
                       what="the upgraded service")
            # Jobs heard by the new version, then no more: the files of the
            # gap's window settle.
            heard = jobs.answers().count("OK 1")
            wait_until(lambda: jobs.answers().count("OK 1") >= heard + JOBS_PER_SECOND,
                       what="jobs heard after the upgrade")
        answers = jobs.answers()
        assert all(answer.startswith("OK") for answer in answers), set(answers)
        # Some jobs completed with no agent listening: the upgrade's gap.
        unheard = answers.count("OK 0")
        assert unheard > 0, answers
        completed = jobs.completed()

        # The gap is listed until its reconciliation has registered it.
        wait_until(lambda: (shown := status(port)) is not None and shown["capture_gaps"] == [] and
                   GAP_LINE.search(read(log)), deadline=RECONCILED_DEADLINE, what="the gap reconciled")
        gap_id, cause, start, end, files, found, registered = GAP_LINE.search(read(log)).groups()
        assert cause == "stopped"
        gap_seconds = seconds_between(start, end)
        print(f"\nupgrade gap {gap_id}: {gap_seconds:.1f} s from {start} to {end}; {len(completed)} jobs "
              f"completed, {unheard} with no agent listening; reconciliation found {files} files in "
              f"{found} documents and registered {registered}")

        listed = documents(port)
        ids = [doc[0] for doc in listed]
        assert len(set(ids)) == len(ids), "an id given twice"
        names = [doc[3] for doc in listed] + [name for doc in listed for name in doc[4]]
        assert len(set(names)) == len(names), sorted(name for name in names if names.count(name) > 1)
        # A job heard live is its source with its result; one found after the
        # gap is its result alone. Either way each result is listed once.
        results = sorted(name for name in names if name.endswith(".pdf"))
        assert results == sorted(completed), (set(completed) ^ set(results))
        assert len(listed) == len(completed)
        with AccessClient(port) as client:
            assert client.stats(0)[0] == len(completed)
    finally:
        simulator.stop()
        msiexec(wine, tmp_path / "remove.log", "/x", winpath(newer))
