"""A start on a large register made by an earlier version, without the
look-up indexes: the agent listens at once and builds them afterwards, while
it captures documents; a stop during the build loses nothing, and the next
start builds them again.

The register is built once per size and kept in the build's test cache
(outside each test's folder), named by the layout's version; each test works
on a copy. The CI run uses a register whose build still takes seconds; the
run of a million documents is long (AGENT_LONG_TESTS=1)."""

import json
import os
import shutil
import sqlite3
import subprocess
import time

import pytest

from conftest import BIN, DEADLINE, accepts, free_port, wait_until

FIXTURE_VERSION = "unindexed-register-v1"
CACHE = BIN.parent / "test-cache"
LOOKUP_INDEXES = {"RF_Deleted_SF_ID_Index", "SF_FileName_Index", "RF_FileName_Index"}
SEPARATOR = " " + "\t" * 12

long_test = pytest.mark.skipif(not os.environ.get("AGENT_LONG_TESTS"),
                               reason="long: set AGENT_LONG_TESTS=1")


def build_register(path, documents):
    """The schema of every register, its rows, and the four first indexes;
    none of the agent's own tables."""
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA encoding = 'UTF-16le'")
    db.execute("PRAGMA synchronous = OFF")
    db.execute("PRAGMA journal_mode = OFF")
    db.execute(SEPARATOR.join(["CREATE TABLE SourceFiles", "(", "SF_ID INTEGER PRIMARY KEY,", "SF_FileName TEXT,",
                               "SF_FileDate INTEGER,", "SF_Password TEXT", ");"]))
    db.execute(SEPARATOR.join(["CREATE TABLE RecognizedFiles", "(", "RF_ID INTEGER PRIMARY KEY,", "SF_ID INTEGER,",
                               "RF_FileName TEXT,", "RF_FileDate INTEGER,", "RF_Deleted INTEGER,",
                               "RF_DeletedDateTime INTEGER", ");"]))
    db.execute("BEGIN")
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
               "INSERT INTO SourceFiles SELECT i, 'C:\\in\\old-' || i || '.tif', 133500000000000000 + i, '' FROM n",
               (documents,))
    db.execute("INSERT INTO RecognizedFiles SELECT NULL, s.SF_ID, 'C:\\out\\old-' || s.SF_ID || '-' || k.k || '.pdf', "
               "s.SF_FileDate, 0, 0 FROM SourceFiles s CROSS JOIN (SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2) k "
               "ORDER BY s.SF_ID, k.k")
    for sql in ["CREATE INDEX SF_FileDate_Index ON SourceFiles (SF_FileDate)",
                "CREATE INDEX RF_FileDate_Index ON RecognizedFiles (RF_FileDate)",
                "CREATE INDEX RF_Deleted_Index ON RecognizedFiles (RF_Deleted)",
                "CREATE INDEX RF_DeletedDateTime_Index ON RecognizedFiles (RF_DeletedDateTime)"]:
        db.execute(sql)
    db.execute("COMMIT")
    db.close()


def cached_register(documents):
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"{FIXTURE_VERSION}-{documents}.fdb"
    if not path.exists():
        partial = path.with_name(path.name + f".partial-{os.getpid()}")
        build_register(partial, documents)
        os.replace(partial, path)
    return path


def place_register(agent, documents):
    agent.product_folder.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(cached_register(documents), agent.register_path)
    # The copy is on the disk before the start: its writing is not the start's.
    with open(agent.register_path, "rb+") as f:
        os.fsync(f.fileno())


def status(port):
    shown = subprocess.run([str(BIN / "quorvane-client"), "--port", str(port), "status", "--json"],
                           capture_output=True, text=True, timeout=DEADLINE)
    assert shown.returncode == 0, shown.stderr
    return json.loads(shown.stdout)


def indexes(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return {name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}


def sources_like(path, prefix):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT COUNT(*) FROM SourceFiles WHERE SF_ID > ? AND SF_FileName LIKE ?",
                          (0, f"C:\\in\\{prefix}-%")).fetchone()[0]


def start_listening(agent, simulator, port):
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=port, LogLevel=1)
    started = time.monotonic()
    agent.start()
    # A condition, not a timing: the figure itself is the benchmark's.
    wait_until(lambda: accepts(port), what="the agent listening")
    return time.monotonic() - started


def run_indexing(agent, simulator, documents):
    place_register(agent, documents)
    port = free_port()
    took = start_listening(agent, simulator, port)
    # Listening while the build is still to come or under way.
    shown = status(port)["indexing"]
    assert shown is not None, agent.log()
    assert shown["steps"] == 3
    print(f"{documents} documents: listening {took:.2f} s after the start")

    # Captured during the build, registered once it is done.
    assert simulator.burst(40, "during", results=2) == 40
    wait_until(lambda: "missing indexes built" in agent.log(), deadline=DEADLINE * 5, what="the indexes built")
    assert LOOKUP_INDEXES <= indexes(agent.register_path)
    wait_until(lambda: sources_like(agent.register_path, "during") == 40, what="documents captured in the build")
    assert status(port)["indexing"] is None
    agent.stop()
    assert agent.process.returncode == 0


def stop_during_indexing(agent, simulator, documents):
    place_register(agent, documents)
    port = free_port()
    start_listening(agent, simulator, port)
    wait_until(lambda: "RunAfterOpenStep: index RF_Deleted_SF_ID_Index (1 of 3)" in agent.log(),
               what="the build under way")
    assert simulator.burst(25, "stopping") == 25
    agent.stop()
    assert agent.process.returncode == 0
    log = agent.log()
    # The stop did not wait for the build; what was captured is in.
    assert "interrupted after" in log, log
    assert sources_like(agent.register_path, "stopping") == 25
    assert not LOOKUP_INDEXES <= indexes(agent.register_path)

    # The next start builds what is missing, and the documents stay.
    before = len(log)
    start_listening(agent, simulator, port)
    wait_until(lambda: "the register lacks" in agent.log()[before:], what="the build resumed")
    wait_until(lambda: "missing indexes built" in agent.log()[before:], deadline=DEADLINE * 5,
               what="the indexes built")
    assert LOOKUP_INDEXES <= indexes(agent.register_path)
    assert sources_like(agent.register_path, "stopping") == 25


# Enough rows that the build takes seconds even on a fast machine.
CI_DOCUMENTS = 300_000


@pytest.mark.parametrize("documents", [CI_DOCUMENTS, pytest.param(1_000_000, marks=long_test)])
def test_a_large_register_without_its_indexes_starts_at_once(agent, simulator, documents):
    run_indexing(agent, simulator, documents)


@pytest.mark.parametrize("documents", [CI_DOCUMENTS, pytest.param(1_000_000, marks=long_test)])
def test_a_stop_during_the_build_loses_nothing_and_the_next_start_resumes_it(agent, simulator, documents):
    stop_during_indexing(agent, simulator, documents)
