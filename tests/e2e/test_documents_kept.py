"""Every document the simulator delivers ends up in the register at its path,
whatever happens around the agent: the register deleted, replaced, locked or
missing, the protection key exposed or gone, a stop right after a burst.
Each test counts what the simulator delivered against what the register
holds."""

import contextlib
import os
import pathlib
import signal
import sqlite3
import stat
import struct

import pytest

from agent_protocol import AccessClient
from conftest import free_port, wait_until


def start(agent, simulator, port=None, **values):
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=port or free_port(),
                    LogLevel=2, **values)
    earlier = len(agent.log())
    agent.start()
    wait_until(lambda: simulator.listening("Invoices") == "OK 1" and "Сканы" in agent.log()[earlier:],
               what="listening")


def job_events(agent):
    return agent.log().count("CClientEventsListener::raw_OnJobComplete\n")


def registered(agent, prefix="", path=None):
    path = path or agent.register_path
    if not os.path.exists(path):
        return 0
    with sqlite3.connect(path) as db:
        try:
            return db.execute("SELECT COUNT(*) FROM SourceFiles WHERE SF_FileName LIKE ?",
                              (f"C:\\in\\{prefix}%",)).fetchone()[0]
        except sqlite3.OperationalError:
            return 0  # no register tables


def keeps_nothing(kept):
    """Whether the kept-records file holds no record and no note: its room
    stays taken once its documents are in the register."""
    head = pathlib.Path(kept).read_bytes()[:24]
    magic, version, _, count, note = struct.unpack("<4sIQII", head)
    return (magic, version, count, note) == (b"QRKR", 2, 0, 0)


def stop(agent):
    agent.signal(signal.SIGTERM)
    assert agent.process.wait(timeout=120) == 0


@pytest.mark.parametrize("change", ["deleted", "replaced"])
def test_documents_after_the_register_is_deleted_or_replaced_land_in_the_file_at_its_path(
        agent, simulator, tmp_path, change):
    start(agent, simulator)
    assert simulator.burst(5, "first") == 5
    wait_until(lambda: registered(agent, "first") == 5, what="first documents")
    path = agent.register_path
    if change == "deleted":
        os.unlink(path)  # its write-ahead log and index stay behind
    else:
        other = tmp_path / "other.fdb"
        with sqlite3.connect(other) as db:
            db.execute("CREATE TABLE Unrelated (x INTEGER)")
            db.execute("INSERT INTO Unrelated VALUES (1)")
        os.replace(other, path)
    delivered = simulator.burst(200, "after")
    wait_until(lambda: job_events(agent) >= 205, what="job events")
    stop(agent)
    assert (delivered, registered(agent, "after")) == (200, 200)
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        if change == "replaced":
            assert db.execute("SELECT x FROM Unrelated").fetchall() == [(1,)]
    assert "is no longer the one the writer holds" in agent.log()


def test_a_key_readable_by_others_is_made_private_and_blocks_nothing(agent, simulator):
    start(agent, simulator)
    assert simulator.burst(1, "first", password="pw") == 1
    wait_until(lambda: registered(agent, "first") == 1, what="first document")
    stop(agent)
    key = agent.product_folder / "agent-protection.key"
    os.chmod(key, 0o644)

    start(agent, simulator)
    delivered = simulator.burst(2, "pw", password="s3cret") + simulator.burst(1, "nopw")
    wait_until(lambda: job_events(agent) >= 4, what="job events")
    stop(agent)
    assert (delivered, registered(agent, "pw") + registered(agent, "nopw")) == (3, 3)
    assert stat.S_IMODE(os.stat(key).st_mode) == 0o600
    assert "only its owner may read it now." in agent.log()


def test_with_the_key_gone_a_protected_password_is_served_empty_and_reported(agent, simulator):
    port = free_port()
    start(agent, simulator, port)
    assert simulator.burst(1, "doc", password="s3cret") == 1
    wait_until(lambda: registered(agent, "doc") == 1, what="document")
    stop(agent)
    for key in agent.product_folder.glob("agent-protection.key*"):  # the key and its kept copy
        key.unlink()

    start(agent, simulator, port)
    with AccessClient(port) as client:
        documents = client.documents(0)
        assert [d[2] for d in documents] == [""]
        client.documents(0)
    stop(agent)
    log = agent.log()
    assert log.count("GetSourceFile: the password of document 1 cannot be unprotected") == 1
    assert "is missing while the register holds 1 protected passwords" in log
    assert "is missing while the register holds" in agent.process.stderr.read().decode()


@contextlib.contextmanager
def register_locked(agent, simulator):
    """A running agent whose register another process holds the write lock of."""
    start(agent, simulator)
    assert simulator.burst(1, "first") == 1
    wait_until(lambda: registered(agent, "first") == 1, what="first document")
    lock = sqlite3.connect(agent.register_path, isolation_level=None)
    lock.execute("BEGIN EXCLUSIVE")
    try:
        yield
    finally:
        lock.execute("ROLLBACK")
        lock.close()


def test_a_stop_with_the_register_locked_keeps_every_document_for_the_next_start(agent, simulator):
    with register_locked(agent, simulator):
        delivered = simulator.burst(248, "locked")
        wait_until(lambda: job_events(agent) >= 249, what="job events")
        stop(agent)
    events = agent.process.stderr.read().decode()
    kept = str(agent.register_path) + ".pending"

    start(agent, simulator)
    stop(agent)
    assert (delivered, registered(agent, "locked")) == (248, 248)
    assert "documents could not be written to the register before the stop" in events
    assert keeps_nothing(kept)


def test_held_documents_are_written_once_the_lock_clears(agent, simulator):
    with register_locked(agent, simulator):
        delivered = simulator.burst(100, "held")
        wait_until(lambda: "DBAddFileCore: sqlite3_step FAILED!" in agent.log(), what="a refused write")
    wait_until(lambda: registered(agent, "held") == 100, what="held documents written")
    assert delivered == 100


def test_a_stop_right_after_a_burst_writes_every_delivered_job(agent, simulator):
    totals = []
    for round_ in range(5):
        start(agent, simulator)
        # Jobs with many result files each, so that the capture trails the delivery.
        delivered = simulator.burst(200, f"round{round_}", results=40)
        stop(agent)
        totals.append((delivered, registered(agent, f"round{round_}")))
    assert totals == [(200, 200)] * 5, totals


def test_a_register_that_cannot_be_opened_fails_the_start_with_the_reason(agent, simulator, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("x")
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=free_port(), LogLevel=2,
                    DataBaseFilePath=str(blocker / "register.fdb"))
    agent.start()
    wait_until(lambda: agent.process.poll() is not None or simulator.listening("Invoices") == "OK 1",
               what="the start's end")
    delivered = simulator.burst(20, "doc")
    # A start that failed ends the console agent with a non-zero status.
    agent.signal(signal.SIGTERM)
    assert agent.process.wait(timeout=120) == 1
    # Nothing is taken that cannot be stored: the start fails instead.
    assert (delivered, registered(agent, path=blocker / "register.fdb")) == (0, 0)
    log = agent.log()
    assert "InitFilesQueueThread: the register could not be opened within 10 seconds." in log
    assert "FilesQueueThread: Can't open database." in log
    assert "The register writer cannot start" in agent.process.stderr.read().decode()


def test_a_register_folder_that_appears_during_the_start_is_used(agent, simulator, tmp_path):
    folder = tmp_path / "later"
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=free_port(), LogLevel=2,
                    DataBaseFilePath=str(folder / "register.fdb"))
    agent.start()
    wait_until(lambda: "Can't open database." in agent.log(), what="first failure")
    folder.mkdir()
    wait_until(lambda: simulator.listening("Invoices") == "OK 1", what="listening")
    delivered = simulator.burst(20, "doc")
    wait_until(lambda: job_events(agent) >= 20, what="job events")
    stop(agent)
    assert (delivered, registered(agent, path=folder / "register.fdb")) == (20, 20)


def test_an_empty_allowed_clients_admits_loopback(agent, simulator):
    port = free_port()
    start(agent, simulator, port, AllowedClients="")
    with AccessClient(port) as client:
        assert client.stats(0) == (0, 0, 0, 0)
    wait_until(lambda: "AddConnect: AllowedClients is empty; admitting loopback clients only." in agent.log(),
               what="log line")
