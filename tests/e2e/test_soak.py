"""A bounded soak of the console agent on Linux: jobs and clients together
through a pause and continue and a register check. SOAK_SECONDS sets its
length (short by default; longer on demand)."""

import os
import signal
import sqlite3
import threading
import time

from agent_protocol import AccessClient, ProtocolError
from conftest import free_port, wait_until

SOAK_SECONDS = float(os.environ.get("SOAK_SECONDS", "8"))


def descriptors(pid):
    """Open descriptors other than the register file's own. SQLite keeps the
    descriptor of a closed connection open while another connection of the
    process holds a lock on the file (closing it would drop that lock), and
    hands it to the next connection it opens: those stay bounded by the
    connections open at once, checked apart."""
    paths = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            paths.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass  # closed since the listing
    return len([p for p in paths if not p.endswith(".fdb")]), len([p for p in paths if p.endswith(".fdb")])


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_jobs_and_clients_through_pause_continue_and_a_check(agent, simulator, tmp_path):
    port = free_port()
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=port, LogLevel=0)
    agent.start()
    pid = agent.process.pid
    wait_until(lambda: simulator.listening("Invoices") == "OK 1", what="listening")
    with AccessClient(port) as client:
        client.stats(0)
    base_fds, base_threads = descriptors(pid), threads(pid)

    results = tmp_path / "results"
    results.mkdir()
    completed = []
    stop = threading.Event()
    errors = []

    def producer():
        n = 0
        while not stop.is_set():
            page = results / f"page-{n}.pdf"
            page.write_bytes(b"%PDF" + bytes(n % 1000))
            # "OK n": delivered to n connections (a status query of the test's
            # own may be one of them); ERR while the agent is paused.
            answer = simulator.complete("Invoices", [(f"C:\\in\\{n}.tif", f"pw{n}", [str(page)])])
            if answer.startswith("OK") and answer != "OK 0":
                completed.append(n)
            n += 1

    def reader():
        while not stop.is_set():
            try:
                with AccessClient(port, timeout=30) as client:
                    for doc_id, _, password, name, files in client.documents(0):
                        index = int(name.split("\\")[-1].split(".")[0])
                        assert password == f"pw{index}" and len(files) == 1
                        assert client.file_data(files[0]) == b"%PDF" + bytes(index % 1000)
            except (ConnectionError, ProtocolError, OSError):
                continue  # the port is closed while the agent is paused
            except AssertionError as failure:
                errors.append(failure)
                return

    wal = str(agent.register_path) + "-wal"
    wal_sizes = [0]

    def wal_watcher():
        # Readers never stop, so the log is only kept short by the writer's
        # checkpoints and its size limit.
        while not stop.wait(0.2):
            try:
                wal_sizes.append(os.path.getsize(wal))
            except FileNotFoundError:
                pass

    workers = [threading.Thread(target=producer), threading.Thread(target=wal_watcher)] + [
        threading.Thread(target=reader) for _ in range(4)
    ]
    for w in workers:
        w.start()
    time.sleep(SOAK_SECONDS / 3)  # the soak's own length, not a wait for an event
    agent.signal(signal.SIGTSTP)
    wait_until(lambda: simulator.listening("Invoices") == "OK 0", what="paused")
    agent.signal(signal.SIGCONT)
    wait_until(lambda: simulator.listening("Invoices") == "OK 1", what="continued")
    agent.signal(signal.SIGUSR1)
    time.sleep(SOAK_SECONDS / 3)
    stop.set()
    for w in workers:
        w.join(timeout=120)
    assert not errors, errors
    assert completed
    print(f"write-ahead log: largest {max(wal_sizes)} bytes, register {os.path.getsize(agent.register_path)} bytes")
    assert max(wal_sizes) <= 16 * 1024 * 1024

    # Every client has gone: what they held is released.
    wait_until(lambda: descriptors(pid)[0] <= base_fds[0] and threads(pid) <= base_threads,
               what=f"descriptors back to {base_fds} and threads to {base_threads}")
    # The writer's, the four readers', the check's and the one of the first client.
    assert descriptors(pid)[1] <= 1 + 4 + 1 + 1
    agent.signal(signal.SIGTERM)
    # Under AddressSanitizer a leak at exit makes the exit code non-zero.
    assert agent.process.wait(timeout=120) == 0
    with sqlite3.connect(agent.register_path) as db:
        names = {row[0] for row in db.execute("SELECT SF_FileName FROM SourceFiles")}
    assert names == {f"C:\\in\\{n}.tif" for n in completed}
