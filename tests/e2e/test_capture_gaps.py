"""Capture gaps of the console agent: a stop, a pause and a crash each leave
a gap in the register whose bounds hold the jobs the agent could not see."""

import json
import os
import signal
import sqlite3
import subprocess
import threading
import time

import pytest

from conftest import BIN, DEADLINE, free_port, wait_until


def now_ms():
    return int(time.time() * 1000)


def start(agent, simulator, **values):
    """Starts the agent and waits until it listens; its access port."""
    port = free_port()
    agent.port = port
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=port, LogLevel=2, **values)
    earlier = len(agent.log())
    agent.start()
    wait_until(lambda: simulator.listening("Invoices") == "OK 1" and "Сканы" in agent.log()[earlier:],
               what="listening")
    return port


def status(agent):
    shown = subprocess.run([str(BIN / "quorvane-client"), "--port", str(agent.port), "status", "--json"],
                           capture_output=True, text=True, timeout=DEADLINE)
    assert shown.returncode == 0, shown.stderr
    return json.loads(shown.stdout)


def stop(agent):
    agent.signal(signal.SIGTERM)
    assert agent.process.wait(timeout=120) == 0


def gaps(agent):
    with sqlite3.connect(agent.register_path) as db:
        return db.execute("SELECT CG_Start, CG_End, CG_Cause FROM CaptureGaps ORDER BY CG_ID").fetchall()


def registered(agent, prefix):
    if not os.path.exists(agent.register_path):
        return 0
    with sqlite3.connect(agent.register_path) as db:
        try:
            return db.execute("SELECT COUNT(*) FROM SourceFiles WHERE SF_FileName LIKE ?",
                              (f"C:\\in\\{prefix}%",)).fetchone()[0]
        except sqlite3.OperationalError:
            return 0  # a file the writer has not given its tables yet


def test_a_stop_and_a_pause_each_leave_a_gap_around_the_jobs_missed(agent, simulator):
    start(agent, simulator)
    assert gaps(agent) == []  # a new register's first start has none

    before_stop = now_ms()
    stop(agent)
    simulator.complete("Invoices", [("C:\\in\\while-stopped.tif", "", [])])  # nobody hears it
    missed_stopped = now_ms()
    [(start_ms, end_ms, cause)] = gaps(agent)
    assert (end_ms, cause) == (None, "stopped")
    assert before_stop <= start_ms <= missed_stopped

    start(agent, simulator)
    after_start = now_ms()
    wait_until(lambda: gaps(agent)[0][1] is not None, what="the gap closed")
    [(start_ms, end_ms, cause)] = gaps(agent)
    assert missed_stopped <= end_ms <= after_start

    before_pause = now_ms()
    agent.signal(signal.SIGTSTP)
    wait_until(lambda: simulator.listening("Invoices") == "OK 0", what="paused")
    wait_until(lambda: len(gaps(agent)) == 2, what="the pause's gap")
    simulator.complete("Invoices", [("C:\\in\\while-paused.tif", "", [])])  # nobody hears it
    missed_paused = now_ms()
    agent.signal(signal.SIGCONT)
    wait_until(lambda: simulator.listening("Invoices") == "OK 1", what="continued")
    after_continue = now_ms()
    wait_until(lambda: gaps(agent)[1][1] is not None, what="the pause's gap closed")
    start_ms, end_ms, cause = gaps(agent)[1]
    assert cause == "paused"
    assert before_pause <= start_ms <= missed_paused <= end_ms <= after_continue
    # With no folders to look into, both stay for the operator to see.
    assert [(gap["cause"], gap["end"] is not None) for gap in status(agent)["capture_gaps"]] == [
        ("stopped", True), ("paused", True)]
    stop(agent)
    assert registered(agent, "while-") == 0
    assert len(gaps(agent)) == 3 and gaps(agent)[2][2] == "stopped"


def test_a_kill_during_a_burst_leaves_a_crash_gap_from_the_last_commit(agent, simulator):
    started = now_ms()
    start(agent, simulator)
    delivered = []
    burst = threading.Thread(target=lambda: delivered.append(simulator.burst(5000, "burst", results=5)))
    burst.start()
    wait_until(lambda: registered(agent, "burst") > 100, what="the burst under way")
    agent.signal(signal.SIGKILL)
    agent.process.wait(timeout=60)
    killed = now_ms()
    burst.join(timeout=120)
    kept = registered(agent, "burst")
    assert gaps(agent) == []  # a crash leaves no word behind

    start(agent, simulator)
    restarted = now_ms()
    wait_until(lambda: gaps(agent) and gaps(agent)[0][1] is not None, what="the crash gap closed")
    [(start_ms, end_ms, cause)] = gaps(agent)
    assert cause == "crashed"
    # The gap starts at the last commit's stamp: after the start, before the
    # kill, and after every job already in the register was captured.
    assert started <= start_ms <= killed <= end_ms
    assert end_ms >= restarted - 60_000
    assert "the agent was not stopped in order" in agent.log()
    assert kept > 0
    # However short, a crash's gap is told to the operator (standard error in
    # console mode): nothing else says the agent died.
    stop(agent)
    events = agent.process.stderr.read().decode()
    assert any("event 11 (error)" in line and "crashed" in line for line in events.splitlines()), events


def reconciled(agent):
    with sqlite3.connect(agent.register_path) as db:
        return db.execute("SELECT CG_ID, CG_Reconciled, CG_Found, CG_Registered FROM CaptureGaps "
                          "ORDER BY CG_ID").fetchall()


def names(agent):
    with sqlite3.connect(agent.register_path) as db:
        return sorted(row[0] for row in db.execute(
            "SELECT SF_FileName FROM SourceFiles UNION ALL SELECT RF_FileName FROM RecognizedFiles"))


def gap_with_files(agent, simulator, tmp_path, **values):
    """A live job with out/live.pdf, then a stop in which a document of two
    files, one in a subfolder and one outside the folders are written; then
    the start again. Returns the files written in the gap in the folders."""
    out = tmp_path / "out"
    (out / "batch").mkdir(parents=True)
    (tmp_path / "elsewhere").mkdir()
    start(agent, simulator, BackfillFolders=f" {out} ;", **values)
    (out / "live.pdf").write_text("live")
    simulator.complete("Invoices", [("C:\\in\\live.tif", "", [str(out / "live.pdf")])])
    wait_until(lambda: registered(agent, "live") == 1, what="the live job")
    stop(agent)
    in_gap = [out / "a.tif", out / "a.txt", out / "batch" / "b.pdf"]
    for file in in_gap + [tmp_path / "elsewhere" / "c.pdf"]:
        file.write_text("result")
    start(agent, simulator, BackfillFolders=f" {out} ;", **values)
    return [str(f) for f in in_gap]


def test_report_mode_lists_exactly_the_files_written_in_the_gap_and_registers_nothing(
        agent, simulator, tmp_path):
    in_gap = gap_with_files(agent, simulator, tmp_path)
    wait_until(lambda: reconciled(agent) and reconciled(agent)[0][1] == 2, what="the gap reported")
    assert reconciled(agent) == [(1, 2, 3, 0)]
    report = (agent.product_folder / "CaptureGap-1.txt").read_text(encoding="utf-8")
    listed = [line for line in report.splitlines()[4:] if line]
    assert sorted(listed) == sorted(in_gap)
    # Grouped as documents: a.tif (a source type) before a.txt, then b.pdf.
    assert report.split("\n\n", 1)[1] == f"{in_gap[0]}\n{in_gap[1]}\n\n{in_gap[2]}\n"
    assert names(agent) == sorted(["C:\\in\\live.tif", str(tmp_path / "out" / "live.pdf")])
    wait_until(lambda: "3 files in 2 documents are not in the register" in agent.log(), what="the log line")
    # Its documents are still missing: the status keeps the gap, as reported.
    [gap] = status(agent)["capture_gaps"]
    assert (gap["cause"], gap["reported"], gap["files_found"]) == ("stopped", True, 3)


def test_import_mode_registers_the_gaps_documents_once(agent, simulator, tmp_path):
    in_gap = gap_with_files(agent, simulator, tmp_path, BackfillMode=1)
    # A live event for one of the files before the pass looks at the gap.
    simulator.complete("Invoices", [("C:\\in\\b.tif", "", [in_gap[2]])])
    wait_until(lambda: reconciled(agent) and reconciled(agent)[0][1] == 1, what="the gap reconciled")
    # b.pdf was in the register by the time the writer took the gap's documents
    # (and, unless the machine is slow, by the time the folder was looked at).
    assert reconciled(agent) in ([(1, 1, 2, 1)], [(1, 1, 3, 1)])
    expected = sorted(["C:\\in\\live.tif", str(tmp_path / "out" / "live.pdf"), "C:\\in\\b.tif"] + in_gap)
    assert names(agent) == expected
    assert not (agent.product_folder / "CaptureGap-1.txt").exists()
    with sqlite3.connect(agent.register_path) as db:
        assert db.execute("SELECT SF_Password FROM SourceFiles WHERE SF_FileName = ?",
                          (in_gap[0],)).fetchone() == ("",)

    # Again: a second gap whose margin reaches back over the same files.
    stop(agent)
    start(agent, simulator, BackfillFolders=str(tmp_path / "out"), BackfillMode=1)
    wait_until(lambda: len(reconciled(agent)) == 2 and reconciled(agent)[1][1] == 1,
               what="the second gap reconciled")
    assert reconciled(agent)[1][3] == 0
    assert names(agent) == expected


def test_a_folder_that_cannot_be_read_leaves_the_gap_open(agent, simulator, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    folders = f"{out};{tmp_path / 'share-gone'}"
    start(agent, simulator, BackfillFolders=folders, BackfillMode=1)
    stop(agent)
    (out / "a.pdf").write_text("result")
    start(agent, simulator, BackfillFolders=folders, BackfillMode=1)
    wait_until(lambda: "cannot be read" in agent.log(), what="the unreadable folder logged")
    assert reconciled(agent) == [(1, 0, None, None)]
    assert names(agent) == []
    assert list(agent.product_folder.glob("CaptureGap-*")) == []


def test_more_documents_than_the_most_are_reported_not_registered(agent, simulator, tmp_path):
    in_gap = gap_with_files(agent, simulator, tmp_path, BackfillMode=1, BackfillMaxDocuments=1)
    wait_until(lambda: reconciled(agent) and reconciled(agent)[0][1] == 2, what="the gap reported")
    assert reconciled(agent) == [(1, 2, 3, 0)]
    report = (agent.product_folder / "CaptureGap-1.txt").read_text(encoding="utf-8")
    assert "more than BackfillMaxDocuments" in report
    assert all(f in report for f in in_gap)
    assert names(agent) == sorted(["C:\\in\\live.tif", str(tmp_path / "out" / "live.pdf")])


@pytest.mark.parametrize("change", ["deleted", "replaced"])
def test_a_kill_after_the_register_was_deleted_or_replaced_still_leaves_a_crash_gap(
        agent, simulator, tmp_path, change):
    started = now_ms()
    start(agent, simulator)
    assert simulator.burst(5, "first") == 5
    wait_until(lambda: registered(agent, "first") == 5, what="the first documents")
    if change == "deleted":
        os.unlink(agent.register_path)
    else:
        other = tmp_path / "other.fdb"
        with sqlite3.connect(other) as db:
            db.execute("CREATE TABLE Unrelated (x INTEGER)")
        os.replace(other, agent.register_path)
    assert simulator.burst(13, "after") == 13
    wait_until(lambda: registered(agent, "after") == 13, what="the documents after the change")
    agent.signal(signal.SIGKILL)
    agent.process.wait(timeout=60)
    killed = now_ms()

    earlier = len(agent.log())
    start(agent, simulator)
    wait_until(lambda: gaps(agent) and gaps(agent)[-1][1] is not None, what="the crash gap closed")
    [(start_ms, end_ms, cause)] = gaps(agent)
    assert cause == "crashed"
    assert started <= start_ms <= killed <= end_ms
    assert "the agent was not stopped in order" in agent.log()[earlier:]


def test_a_file_name_that_is_not_text_is_left_out_and_named_and_the_agent_runs_on(
        agent, simulator, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    start(agent, simulator, BackfillFolders=str(out))
    stop(agent)
    # Names are bytes on Linux: a file server may hold one that is not UTF-8.
    (out / "good.pdf").write_text("result")
    with open(os.path.join(os.fsencode(out), b"bad-\xff.pdf"), "w") as bad:
        bad.write("result")
    start(agent, simulator, BackfillFolders=str(out))
    wait_until(lambda: agent.process.poll() is not None or (reconciled(agent) and reconciled(agent)[0][1] == 2),
               what="the gap reported")
    assert agent.process.poll() is None, f"the agent ended with {agent.process.returncode}"
    assert reconciled(agent) == [(1, 2, 1, 0)]  # good.pdf; the other is left out
    assert f"{out}/bad-\\xFF.pdf" in agent.log()
    assert agent.process.poll() is None
    stop(agent)


def locate(agent, path, *options):
    shown = subprocess.run([str(BIN / "quorvane-client"), "--port", str(agent.port), "locate", *options, path],
                           capture_output=True, text=True, timeout=DEADLINE)
    assert shown.returncode == 0, shown.stderr
    return shown.stdout


def test_locate_tells_a_registered_file_from_one_missed_in_a_gap(agent, simulator, tmp_path):
    files = tmp_path / "results"
    files.mkdir()
    source, result, missed = (files / "seen.pdf", files / "seen.txt", files / "missed.pdf")
    source.write_bytes(b"%PDF")
    result.write_text("seen")
    start(agent, simulator)
    simulator.complete("Invoices", [(str(source), "", [str(result)])])
    wait_until(lambda: "listed as the source of document 1" in locate(agent, str(source)),
               what="the document registered")
    assert "listed as a result of document 1" in locate(agent, str(result))
    stop(agent)
    missed.write_bytes(b"%PDF")  # the server wrote it while nobody listened
    start(agent, simulator)
    wait_until(lambda: gaps(agent)[0][1] is not None, what="the gap closed")

    shown = locate(agent, str(missed))
    assert "not in the register" in shown and "inside capture gap 1" in shown, shown
    found = json.loads(locate(agent, str(missed), "--json"))
    assert (found["register"], found["file"], found["capture_gap"]["id"]) == (
        "not_registered", "in_capture_gap", 1)
    gone = json.loads(locate(agent, str(files / "never.pdf"), "--json"))
    assert (gone["register"], gone["file"], gone["capture_gap"]) == ("not_registered", "missing", None)
    stop(agent)
