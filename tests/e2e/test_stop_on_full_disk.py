"""A stop on a full disk: the register refuses every commit, and what is
queued goes into the room the agent took for it while the disk had some.
The register lives on a small file system of the test's own, mounted in a
mount namespace that only the agent and a holder process share."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import wait_until
from test_documents_kept import job_events, start

DISK_SIZE = "8m"


@pytest.fixture
def small_disk(tmp_path):
    """(the mount point as the agent sees it, the same folder as this process
    sees it, the prefix that runs a program in the namespace)."""
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        pytest.skip("mounting a file system of the test's own needs root, unshare and nsenter")
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    holder = subprocess.Popen(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         f"mount -t tmpfs -o size={DISK_SIZE} tmpfs '{mount_point}' && echo ready && exec sleep 86400"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if holder.stdout.readline().strip() != "ready":
            pytest.skip("no file system could be mounted in a mount namespace")
        view = pathlib.Path(f"/proc/{holder.pid}/root") / mount_point.relative_to("/")
        yield mount_point, view, ["nsenter", "-t", str(holder.pid), "-m", "--"]
    finally:
        holder.kill()
        holder.wait()


def fill(folder):
    """Writes a file until the file system has no room left."""
    with open(folder / "filler", "wb", buffering=0) as f:
        for size in (1 << 20, 1 << 12, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError:
                pass


def rows(prefix, register, sql):
    """Runs the query in the namespace: SQLite resolves the links of a path,
    so /proc/<pid>/root would lead it to the folder outside."""
    script = ("import json, sqlite3, sys\n"
              "with sqlite3.connect(sys.argv[1]) as db:\n"
              "    print(json.dumps(db.execute(sys.argv[2]).fetchall()))\n")
    result = subprocess.run([*prefix, sys.executable, "-c", script, str(register), sql],
                            capture_output=True, text=True, timeout=60, check=True)
    return [tuple(row) for row in json.loads(result.stdout)]


@pytest.mark.parametrize("names", ["short", "long"])
def test_a_stop_on_a_full_disk_keeps_what_its_room_holds_and_reports_the_rest(
        agent, simulator, small_disk, names):
    mount_point, view, prefix = small_disk
    agent.command_prefix = prefix
    register = mount_point / "register.fdb"
    start(agent, simulator, DataBaseFilePath=str(mount_point / "register.fdb"))
    assert simulator.burst(5, "first") == 5
    wait_until(lambda: rows(prefix, register, "SELECT COUNT(*) FROM SourceFiles")[0][0] == 5,
               what="first documents")
    fill(view)

    # Long names: more than the room taken at the start holds (1 MB), which
    # cannot grow on the full disk; short enough for a log line to hold.
    name, count = ("full", 200) if names == "short" else ("L" * 900, 400)
    delivered = simulator.burst(count, name)
    wait_until(lambda: job_events(agent) >= 5 + count, what="job events")
    before = time.monotonic()
    agent.signal(signal.SIGTERM)
    assert agent.process.wait(timeout=120) == 0
    assert time.monotonic() - before < 20  # the stop's budget is 12 seconds
    events = agent.process.stderr.read().decode()
    log = agent.log()
    assert "documents could not be written to the register before the stop" in events

    # Room again, and plenty: the documents kept, their log and their
    # indexes need more than the small disk held.
    (view / "filler").unlink()
    subprocess.run([*prefix, "mount", "-o", "remount,size=64m", str(mount_point)], check=True,
                   timeout=60)
    start(agent, simulator, DataBaseFilePath=str(mount_point / "register.fdb"))
    wait_until(lambda: "records kept at the last stop are written first" in agent.log(),
               what="kept records taken in")
    agent.signal(signal.SIGTERM)
    assert agent.process.wait(timeout=120) == 0
    written = rows(prefix, register, "SELECT COUNT(*) FROM SourceFiles WHERE SF_FileName LIKE 'C:\\in\\%'")[0][0]
    causes = [cause for (cause,) in rows(prefix, register, "SELECT CG_Cause FROM CaptureGaps ORDER BY CG_ID")]
    assert "crashed" not in causes
    if names == "short":
        assert (delivered, written) == (count, 5 + count)
        assert "could be neither written" not in events
        assert "stopped in order, gap row not written" in causes, causes
    else:
        lost = 5 + count - written
        assert delivered == count and 0 < lost < count, written
        # Each lost document is logged with its paths and reported.
        assert f"{lost} documents could be neither written to the register nor kept" in events
        assert log.count("SaveAllRecordsToFile: record refused by the register and dropped:") == lost
        assert f"  Source File: C:\\in\\{name}-{count - 1}.tif" in log
        assert f"stopped in order, {lost} documents neither written nor kept" in causes, causes
