"""The Windows build as a real service under Wine: installed, started and
controlled through Wine's Service Control Manager, registry and tools, with
the recognition-server stand-in registered by regsvr32."""

import os
import sqlite3
import subprocess
import time

import pytest

from agent_protocol import AccessClient
from conftest import (SERVICE, WIN_BIN, WINE, Simulator, accepts, free_port, needs_windows_build, wait_until,
                      winpath)
from test_documents_kept import keeps_nothing

pytestmark = needs_windows_build


def read(log):
    return log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""


def failed_start(wine, service):
    """Starts the service, which is to fail its start; returns its log."""
    wine.agent("-start")
    wait_until(lambda: wine.status()[0] == "1", what="stopped")
    assert wine.status() == ("1", "1066", "1")
    return read(service)


def test_the_service_runs_jobs_controls_and_stops_in_order(wine, service, tmp_path):
    simulator = Simulator(tmp_path, ["Invoices"])
    try:
        port = free_port()
        wine.set_value("ABBYYRSServer", f"127.0.0.1:{simulator.port}")
        wine.set_value("NetworkPort", port)
        wine.agent("-start")
        assert wine.status() == ("4", "0", "0")
        assert "RUNNING" in wine.run("sc", "query", SERVICE).stdout.decode()

        page = tmp_path / "page.pdf"
        page.write_bytes(b"%PDF" + bytes(70000))
        assert simulator.complete("Invoices", [("C:\\in\\scan.tif", "pw", [winpath(page), "C:\\out\\gone.txt"])]) == "OK 1"
        with AccessClient(port) as client:
            wait_until(lambda: client.stats(0)[0] == 1, what="document")
            (doc,) = client.documents(0)
            assert doc[2:] == ("pw", "C:\\in\\scan.tif", [winpath(page), "C:\\out\\gone.txt"])
            assert client.file_data(winpath(page)) == page.read_bytes()
            # Requests sent together are answered in order, every time.
            stats = client.stats(0)
            for _ in range(50):
                assert client.stats_together(3) == [stats] * 3

        wine.control(2)
        wait_until(lambda: wine.status()[0] == "7", what="paused")
        wait_until(lambda: not accepts(port) and simulator.listening("Invoices") == "OK 0", what="paused parts")
        wine.control(3)
        wait_until(lambda: wine.status()[0] == "4" and accepts(port), what="continued")
        assert simulator.listening("Invoices") == "OK 1"

        wine.control(128)
        with AccessClient(port) as client:
            wait_until(lambda: client.removals(0)[2] == ["C:\\out\\gone.txt"], what="check removal")
        wine.control(129)
        wine.control(200)
        wait_until(lambda: "ServerCtrlHandler: Unknown Code !" in read(service), what="code 200")
        assert "ServerCtrlHandler: 128" in read(service) and "ServerCtrlHandler: 129" in read(service)

        # A console instance beside the running service is refused.
        wine.agent("-debug")
        wait_until(lambda: "Service already started." in read(service), what="second instance")

        assert simulator.complete("Invoices", [("C:\\in\\last.tif", "", ["C:\\out\\last.pdf"])]) == "OK 1"
        wait_until(lambda: "CClientEventsListener::raw_OnJobComplete" in read(service), what="job event")
        wine.agent("-stop")
        assert wine.status() == ("1", "0", "0")
        with sqlite3.connect(tmp_path / "register.fdb") as db:
            names = [row[0] for row in db.execute("SELECT SF_FileName FROM SourceFiles")]
        assert "C:\\in\\last.tif" in names
    finally:
        simulator.stop()


def test_an_unreachable_server_ends_the_start_with_the_service_error_and_defaults_apply(
        wine, service, tmp_path):
    wine.delete_value("DataBaseFilePath")
    wine.set_value("ABBYYRSServer", f"127.0.0.1:{free_port()}")
    result = wine.agent("-start")
    # -start tells the truth: non-zero, one line with the reason and the log.
    assert result.returncode == 1
    assert result.stdout == b""
    errors = result.stderr.decode(errors="replace").strip()
    assert errors.startswith("-start failed: the service did not start and stopped with exit code 1066, "
                             "service-specific code 1.")
    assert errors.endswith(f"See the log: {winpath(service)}")
    assert len(errors.splitlines()) == 1
    wait_until(lambda: wine.status()[0] == "1", what="stopped")
    assert wine.status() == ("1", "1066", "1")
    log = read(service)
    assert "ServiceWorking: Can't connect to ABBYY RS Server." in log
    assert "ServiceWorking: Can't get network port from registry. Using default port number (5985)." in log
    assert "ServiceWorking: Network port number: 5985" in log
    assert "NimbrelServer has stopped." in log
    assert not accepts(5985)
    assert "C:\\ProgramData\\Quorvane ABBYY Recognition Server\\ABBYYRSAgent.fdb" in wine.query_value(
        "DataBaseFilePath")


EVENT_SOURCE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\ABBYYRSQuorvaneAgentService"


def test_install_sets_recovery_delayed_start_and_the_event_source_and_uninstall_removes_them(wine, service):
    config = wine.service_config()
    # Wine's manager reported no dependencies here; Windows lists RpcSs.
    assert config["dependencies"] in ("RpcSs", "")
    # Restart (1) after a minute, three times; the count starts again after a day.
    # Wine's manager answers no recovery query here; Windows does.
    assert config.get("recovery", "86400 1/60000,1/60000,1/60000") == "86400 1/60000,1/60000,1/60000"
    # Wine's manager has no FAILURE_ACTIONS_FLAG (Invalid level): no line there.
    assert config.get("noncrash", "1") == "1"
    # Where the manager has the setting (not every Wine has).
    assert config.get("delayed", "1") == "1"
    assert int(config.get("preshutdown", "180000")) >= 60000
    source = wine.run("reg", "query", EVENT_SOURCE_KEY, "/v", "EventMessageFile")
    assert source.returncode == 0
    assert "ABBYYRSQuorvaneAgentService.exe" in source.stdout.decode(errors="replace")

    assert wine.agent("-install", "-manual").returncode == 0
    assert wine.service_config().get("delayed", "0") == "0"
    result = wine.agent("-uninstall")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert wine.service_config() == {}
    assert wine.run("reg", "query", EVENT_SOURCE_KEY).returncode != 0
    # Nothing left to remove is no failure.
    assert wine.agent("-uninstall").returncode == 0
    assert wine.agent("-install").returncode == 0


def running_service(wine, simulator):
    port = free_port()
    wine.set_value("ABBYYRSServer", f"127.0.0.1:{simulator.port}")
    wine.set_value("NetworkPort", port)
    result = wine.agent("-start")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert wine.status() == ("4", "0", "0")
    return port


def test_preshutdown_runs_the_orderly_stop_and_writes_the_queue(wine, service, tmp_path):
    simulator = Simulator(tmp_path, ["Invoices"])
    try:
        running_service(wine, simulator)
        assert simulator.complete("Invoices", [("C:\\in\\late.tif", "", ["C:\\out\\late.pdf"])]) == "OK 1"
        wait_until(lambda: "CClientEventsListener::raw_OnJobComplete" in read(service), what="job event")
        # SERVICE_CONTROL_PRESHUTDOWN through the manager, as at system shutdown;
        # Wine's ControlService refuses the code, so there the test cannot send it.
        if wine.control(15)[0] == "error":
            wine.agent("-stop")
            pytest.skip("this manager does not pass SERVICE_CONTROL_PRESHUTDOWN on")
        wait_until(lambda: wine.status() == ("1", "0", "0"), what="stopped")
        assert "ServerCtrlHandler: SERVICE_CONTROL_PRESHUTDOWN" in read(service)
        with sqlite3.connect(tmp_path / "register.fdb") as db:
            names = [row[0] for row in db.execute("SELECT SF_FileName FROM SourceFiles")]
        assert names == ["C:\\in\\late.tif"]
    finally:
        simulator.stop()


def test_a_stop_right_after_a_burst_writes_every_delivered_job(wine, service, tmp_path):
    simulator = Simulator(tmp_path, ["Invoices"])
    try:
        wine.set_value("ABBYYRSServer", f"127.0.0.1:{simulator.port}")
        wine.set_value("NetworkPort", free_port())
        totals = []
        for round_ in range(3):
            wine.agent("-start")
            wait_until(lambda: wine.status()[0] == "4", what="running")
            wait_until(lambda: simulator.listening("Invoices") == "OK 1", what="listening")
            delivered = simulator.burst(200, f"round{round_}")
            wine.agent("-stop")
            wait_until(lambda: wine.status()[0] == "1", what="stopped")
            with sqlite3.connect(tmp_path / "register.fdb") as db:
                stored = db.execute("SELECT COUNT(*) FROM SourceFiles WHERE SF_FileName LIKE ?",
                                    (f"C:\\in\\round{round_}-%",)).fetchone()[0]
            totals.append((delivered, stored))
        assert totals == [(200, 200)] * 3
    finally:
        simulator.stop()


def test_a_lost_session_ends_the_service_with_its_error(wine, service, tmp_path):
    simulator = Simulator(tmp_path, ["Invoices"])
    try:
        port = running_service(wine, simulator)
    finally:
        simulator.stop()
    # Checked once a minute: the service ends within that, with its error.
    wait_until(lambda: wine.status()[0] == "1", deadline=150, what="stopped")
    assert wine.status() == ("1", "1066", "1")
    assert "ServiceWorking: The session with the recognition server is lost (error 0x" in read(service)
    assert not accepts(port)


def test_a_register_that_cannot_be_opened_fails_the_start_with_the_reason(wine, service, tmp_path):
    simulator = Simulator(tmp_path, ["Invoices"])
    try:
        blocker = tmp_path / "a-file"
        blocker.write_text("x")
        port = free_port()
        wine.set_value("ABBYYRSServer", f"127.0.0.1:{simulator.port}")
        wine.set_value("NetworkPort", port)
        wine.set_value("DataBaseFilePath", winpath(blocker / "register.fdb"))
        log = failed_start(wine, service)
        assert "InitFilesQueueThread: the register could not be opened within 10 seconds." in log
        assert "FilesQueueThread: Can't open database." in log
        assert simulator.listening("Invoices") == "OK 0"
        assert not accepts(port)
    finally:
        simulator.stop()


def stored(register, prefix):
    with sqlite3.connect(register) as db:
        return db.execute("SELECT COUNT(*) FROM SourceFiles WHERE SF_FileName LIKE ?",
                          (f"C:\\in\\{prefix}-%",)).fetchone()[0]


def test_a_stop_with_the_register_locked_keeps_every_document_for_the_next_start(wine, service, tmp_path):
    simulator = Simulator(tmp_path, ["Invoices"])
    register = tmp_path / "register.fdb"
    try:
        wine.set_value("ABBYYRSServer", f"127.0.0.1:{simulator.port}")
        wine.set_value("NetworkPort", free_port())
        assert wine.agent("-start").returncode == 0
        wait_until(lambda: simulator.listening("Invoices") == "OK 1", what="listening")
        assert simulator.burst(1, "first") == 1
        wait_until(lambda: stored(register, "first") == 1, what="first document")
        # Another program holds the register's write lock through the stop.
        locker = subprocess.Popen([WINE, str(WIN_BIN / "register_locker.exe"), winpath(register)],
                                  env=wine.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            assert locker.stdout.readline().strip() == b"locked"
            delivered = simulator.burst(50, "locked")
            wait_until(lambda: read(service).count("CClientEventsListener::raw_OnJobComplete") >= 51,
                       what="job events")
            wine.agent("-stop")
            wait_until(lambda: wine.status()[0] == "1", what="stopped")
        finally:
            locker.stdin.close()
            locker.wait(timeout=60)
        assert os.path.exists(str(register) + ".pending")
        assert "50 records could not be written before the stop; they are kept in" in read(service)

        assert wine.agent("-start").returncode == 0
        wait_until(lambda: stored(register, "locked") == 50, what="kept documents written")
        wine.agent("-stop")
        wait_until(lambda: wine.status()[0] == "1", what="stopped")
        assert (delivered, stored(register, "locked")) == (50, 50)
        # The file's room stays taken for the next stop, holding nothing.
        assert keeps_nothing(str(register) + ".pending")
    finally:
        simulator.stop()


def test_stops_and_pauses_of_the_service_leave_capture_gaps_with_their_bounds(wine, service, tmp_path):
    register = tmp_path / "register.fdb"

    def gaps():
        with sqlite3.connect(register) as db:
            return db.execute("SELECT CG_Start, CG_End, CG_Cause FROM CaptureGaps ORDER BY CG_ID").fetchall()

    def now_ms():
        return int(time.time() * 1000)

    simulator = Simulator(tmp_path, ["Invoices"])
    try:
        running_service(wine, simulator)
        wait_until(lambda: simulator.listening("Invoices") == "OK 1", what="listening")
        assert gaps() == []  # a new register's first start
        before_stop = now_ms()
        wine.agent("-stop")
        wait_until(lambda: wine.status()[0] == "1", what="stopped")
        stopped = now_ms()
        [(start_ms, end_ms, cause)] = gaps()
        assert (end_ms, cause) == (None, "stopped")
        assert before_stop <= start_ms <= stopped

        before_start = now_ms()
        assert wine.agent("-start").returncode == 0
        wait_until(lambda: gaps()[0][1] is not None, what="the gap closed")
        assert before_start <= gaps()[0][1] <= now_ms()

        # Pause and continue through the manager.
        before_pause = now_ms()
        wine.control(2)
        wait_until(lambda: wine.status()[0] == "7", what="paused")
        wait_until(lambda: len(gaps()) == 2, what="the pause's gap")
        wine.control(3)
        wait_until(lambda: gaps()[1][1] is not None, what="the pause's gap closed")
        start_ms, end_ms, cause = gaps()[1]
        assert cause == "paused" and before_pause <= start_ms <= end_ms <= now_ms()
        wine.agent("-stop")
        wait_until(lambda: wine.status()[0] == "1", what="stopped")
        assert [g[2] for g in gaps()] == ["stopped", "paused", "stopped"]
    finally:
        simulator.stop()
