"""Capture gaps of the console agent: a stop, a pause and a crash each leave
a gap in the register whose bounds hold the jobs the agent could not see."""

import signal
import sqlite3
import threading
import time

from conftest import free_port, wait_until


def now_ms():
    return int(time.time() * 1000)


def start(agent, simulator, **values):
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=free_port(), LogLevel=2,
                    **values)
    earlier = len(agent.log())
    agent.start()
    wait_until(lambda: simulator.listening("Invoices") == "OK 1" and "Сканы" in agent.log()[earlier:],
               what="listening")


def stop(agent):
    agent.signal(signal.SIGTERM)
    assert agent.process.wait(timeout=120) == 0


def gaps(agent):
    with sqlite3.connect(agent.register_path) as db:
        return db.execute("SELECT CG_Start, CG_End, CG_Cause FROM CaptureGaps ORDER BY CG_ID").fetchall()


def registered(agent, prefix):
    with sqlite3.connect(agent.register_path) as db:
        return db.execute("SELECT COUNT(*) FROM SourceFiles WHERE SF_FileName LIKE ?",
                          (f"C:\\in\\{prefix}%",)).fetchone()[0]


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
    stop(agent)
    assert registered(agent, "while-") == 0
    assert len(gaps(agent)) == 3 and gaps(agent)[2][2] == "stopped"


def test_a_kill_during_a_burst_leaves_a_crash_gap_from_the_last_commit(agent, simulator):
    start(agent, simulator)
    started = now_ms()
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
