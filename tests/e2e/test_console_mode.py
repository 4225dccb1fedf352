"""The whole agent in console mode on Linux: jobs from the simulator reach
the register and the search core's protocol; signals stand for the service
controls; the stop sequence writes what is queued."""

import json
import signal
import socket
import sqlite3
import subprocess

from agent_protocol import AccessClient
from conftest import accepts, Agent, BIN, DEADLINE, free_port, wait_until


def running_agent(agent, simulator, port):
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=port, LogLevel=2)
    agent.start()
    wait_until(lambda: 'listening started.' in agent.log() and "Сканы" in agent.log(), what="listening")


def test_jobs_reach_the_client_with_files_and_passwords(agent, simulator, tmp_path):
    port = free_port()
    running_agent(agent, simulator, port)
    page = tmp_path / "out" / "invoice-1.pdf"
    page.parent.mkdir()
    page.write_bytes(bytes(range(256)) * 300)
    assert simulator.complete("Invoices", [
        (str(tmp_path / "in" / "invoice-1.tif"), "s3cret", [str(page), str(tmp_path / "out" / "invoice-1.txt")]),
        (str(tmp_path / "in" / "Счёт №2.tif"), "", []),
    ]) == "OK 1"
    with AccessClient(port) as client:
        wait_until(lambda: client.stats(0)[0] == 2, what="two documents")
        last_id, sources, results, last_removed = client.stats(0)
        assert (last_id, sources, results, last_removed) == (2, 2, 2, 0)
        documents = client.documents(0)
        assert [d[0] for d in documents] == [1, 2]
        assert documents[0][2:] == ("s3cret", str(tmp_path / "in" / "invoice-1.tif"),
                                    [str(page), str(tmp_path / "out" / "invoice-1.txt")])
        assert documents[1][2:] == ("", str(tmp_path / "in" / "Счёт №2.tif"), [])
        assert client.file_data(str(page)) == page.read_bytes()
    # The register keeps the password protected.
    with sqlite3.connect(agent.register_path) as db:
        stored = db.execute("SELECT SF_Password FROM SourceFiles WHERE SF_ID = 1").fetchone()[0]
    assert stored and stored != "s3cret"


def test_pause_and_continue_stop_and_restart_listening_and_the_access_server(agent, simulator):
    port = free_port()
    running_agent(agent, simulator, port)
    assert accepts(port)
    agent.signal(signal.SIGTSTP)
    wait_until(lambda: not accepts(port) and simulator.listening("Invoices") == "OK 0", what="paused")
    agent.signal(signal.SIGCONT)
    wait_until(lambda: accepts(port) and simulator.listening("Invoices") == "OK 1", what="continued")
    assert "ServerCtrlHandler: SERVICE_CONTROL_PAUSE" in agent.log()
    assert "ServerCtrlHandler: SERVICE_CONTROL_CONTINUE" in agent.log()


def test_the_check_signal_runs_a_check_the_client_sees(agent, simulator, tmp_path):
    port = free_port()
    running_agent(agent, simulator, port)
    kept = tmp_path / "kept.pdf"
    kept.write_bytes(b"x")
    gone = str(tmp_path / "gone.pdf")
    assert simulator.complete("Invoices", [("a.tif", "", [str(kept), gone])]) == "OK 1"
    with AccessClient(port) as client:
        wait_until(lambda: client.stats(0)[0] == 1, what="document")
        agent.signal(signal.SIGUSR1)
        wait_until(lambda: "ServerCtrlHandler: 128" in agent.log(), what="control 128")
        wait_until(lambda: client.removals(0)[0] == 1, what="removal")
        count, latest, names = client.removals(0)
        assert names == [gone] and latest > 0
        # The marks are visible once committed; the run ends after compacting.
        wait_until(lambda: client.check_state()[0] == 0, what="the check's end")
        started, records, removed, current = client.check_state()
        assert (started, records, removed, current) == (0, 2, 1, 2)
    agent.signal(signal.SIGUSR2)
    wait_until(lambda: "ServerCtrlHandler: 129" in agent.log(), what="control 129")


def test_a_check_that_finds_a_whole_folder_gone_removes_nothing_until_forced(agent, simulator, tmp_path):
    port = free_port()
    running_agent(agent, simulator, port)
    archive = tmp_path / "archive"
    live = tmp_path / "live"
    documents = [(archive, i) for i in range(120)] + [(live, i) for i in range(180)]
    for folder, i in documents:
        folder.mkdir(exist_ok=True)
        (folder / f"{i}.pdf").write_bytes(b"x")
    for first in range(0, len(documents), 50):
        batch = documents[first:first + 50]
        items = [(f"C:\\in\\{folder.name}-{i}.tif", "", [str(folder / f"{i}.pdf")]) for folder, i in batch]
        assert simulator.complete("Invoices", items) == "OK 1"

    def client(*args, status=0):
        result = subprocess.run([str(BIN / "quorvane-client"), "--port", str(port), "--no-progress", *args],
                                capture_output=True, text=True, timeout=DEADLINE)
        assert result.returncode == status, result.stderr
        return result.stdout

    with AccessClient(port) as access:
        wait_until(lambda: access.stats(0)[0] == 300, what="300 documents")
        # A few missing files are marked at once, as always.
        for i in range(3):
            (live / f"{i}.pdf").unlink()
        assert "found missing 3\n" in client("check", "run")
        assert access.removals(0)[0] == 3

        # The archive's folder emptied: 40% of the results gone at once.
        for i in range(120):
            (archive / f"{i}.pdf").unlink()
        withheld = client("check", "run", status=5)
        assert "results listed 297, checked 297, found missing 120\n" in withheld
        assert "the agent marked none of them removed" in withheld and "check run --force" in withheld
        assert access.removals(0)[0] == 3
        log = agent.log()
        assert ("DatabaseClear: removal withheld: 120 of 297 listed results are missing, more than "
                "DatabaseClearMaxRemovedPercent (10%) allows; none is marked removed.") in log
        assert f"DatabaseClear:   120 in {archive}" in log
        last_check = json.loads(client("status", "--json"))["last_check"]
        assert (last_check["listed"], last_check["missing"], last_check["withheld"]) == (297, 120, True)

        forced = client("check", "run", "--force")
        assert "found missing 120\n" in forced and "--force" not in forced and "none" not in forced
        assert access.removals(0)[0] == 123
        assert "an operator let this run through the removal limit: 120 of 297" in agent.log()
        last_check = json.loads(client("status", "--json"))["last_check"]
        assert (last_check["missing"], last_check["withheld"], last_check["forced"]) == (120, False, True)
    agent.stop()
    events = agent.process.stderr.read().decode()
    assert ("event 12 (error): The register check removed nothing: 120 of 297 listed results are missing, "
            f"more than DatabaseClearMaxRemovedPercent (10%) allows. Most missing files were in: {archive} (120).") in events
    assert "event 6 (warning): The register check marked 120 results removed" in events


def quorvane_client(port, *args):
    return subprocess.run([str(BIN / "quorvane-client"), "--port", str(port), *args],
                          capture_output=True, text=True, timeout=DEADLINE)


def test_the_status_command_shows_what_the_agent_does_and_refused_clients_read_none(agent, simulator,
                                                                                    tmp_path):
    port = free_port()
    running_agent(agent, simulator, port)
    status = json.loads(quorvane_client(port, "status", "--json").stdout)
    assert status["state"] == "running" and status["last_captured_job"] is None
    assert status["last_check"] is None and status["writer_failure"] is None

    kept = tmp_path / "kept.pdf"
    kept.write_bytes(b"x")
    assert simulator.complete("Invoices", [("a.tif", "", [str(kept), str(tmp_path / "gone.pdf")])]) == "OK 1"
    with AccessClient(port) as client:
        wait_until(lambda: client.stats(0)[0] == 1, what="document")
    shown = quorvane_client(port, "status")
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    version = quorvane_client(port, "--version").stdout.split()[-1]  # the build's one number
    assert "agent version:        " + version in lines
    assert "state:                running" in lines
    assert "listening workflows:  Invoices, Сканы" in lines
    assert "queued records:       0" in lines
    assert "register writer:      writing" in lines
    assert "last check:           none since the start" in lines
    captured = [line for line in lines if line.startswith("last captured job:")]
    assert captured and captured[0].endswith("Z"), shown.stdout

    run = quorvane_client(port, "--no-progress", "check", "run")
    assert run.returncode == 0, run.stderr
    status = json.loads(quorvane_client(port, "status", "--json").stdout)
    assert {k: v for k, v in status["last_check"].items() if k != "ended"} == {
        "listed": 2, "missing": 1, "withheld": False, "forced": False}
    assert status["last_check"]["ended"] >= status["started"]

    # An address outside AllowedClients reads no status.
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=port, LogLevel=2,
                    AllowedClients="10.0.0.0/8")
    refused = quorvane_client(port, "status")
    assert refused.returncode == 1 and refused.stdout == ""
    assert "AllowedClients" in refused.stderr
    assert "refused: only the addresses and networks in AllowedClients" in agent.log()


def test_stop_writes_every_queued_record_and_ends_in_order(agent, simulator):
    port = free_port()
    running_agent(agent, simulator, port)
    items = [(f"C:\\in\\{i}.tif", "", [f"C:\\out\\{i}.pdf"]) for i in range(50)]
    assert simulator.complete("Invoices", items) == "OK 1"
    wait_until(lambda: "CClientEventsListener::raw_OnJobComplete" in agent.log(), what="job event")
    agent.signal(signal.SIGTERM)
    assert agent.process.wait(timeout=60) == 0
    with sqlite3.connect(agent.register_path) as db:
        assert db.execute("SELECT COUNT(*) FROM SourceFiles").fetchone()[0] == 50
        assert db.execute("SELECT COUNT(*) FROM RecognizedFiles").fetchone()[0] == 50
    log = agent.log()
    assert "ServerCtrlHandler: SERVICE_CONTROL_STOP" in log
    assert "FreeFilesQueueThread entry" in log
    # The operator's events went to standard error: started with what it serves, then stopped.
    events = agent.process.stderr.read().decode()
    assert (f"event 1 (information): Recognition server 127.0.0.1:{simulator.port}, port {port}, "
            "2 workflows.") in events
    assert "event 2 (information): The service has stopped." in events


def test_a_second_instance_is_refused(agent, simulator, tmp_path):
    port = free_port()
    running_agent(agent, simulator, port)
    second = Agent(tmp_path)  # the same configuration and data folder
    second.start()
    assert second.process.wait(timeout=60) == 1
    wait_until(lambda: "Service already started." in agent.log(), what="refusal")
    assert accepts(port)


def test_an_unreachable_server_fails_the_start_and_stops_the_access_server(agent):
    port = free_port()
    agent.configure(ABBYYRSServer=f"127.0.0.1:{free_port()}", NetworkPort=port, LogLevel=2)
    agent.start()
    assert agent.process.wait(timeout=60) == 1
    log = agent.log()
    assert "ServiceWorking: Can't connect to ABBYY RS Server." in log
    assert "NimbrelServer has stopped." in log
    assert not accepts(port)
    events = agent.process.stderr.read().decode()
    assert "event 3 (error): The service cannot start: the recognition server at 127.0.0.1:" in events
    assert "event 1 " not in events


def test_a_port_in_use_fails_the_start_naming_the_port_and_the_value_to_change(agent, simulator):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen()
        port = holder.getsockname()[1]
        agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=port, LogLevel=2)
        agent.start()
        assert agent.process.wait(timeout=60) == 1
    reason = (f"the access port {port} cannot be bound: another program may be listening on it; "
              "set NetworkPort to a free port")
    assert f"ServiceWorking: {reason}" in agent.log()
    assert f"event 3 (error): The service cannot start: {reason}." in agent.process.stderr.read().decode()
    assert simulator.listening("Invoices") == "OK 0"


def test_a_lost_session_ends_the_agent_with_its_error_after_writing_the_queue(agent, simulator):
    port = free_port()
    running_agent(agent, simulator, port)
    assert simulator.complete("Invoices", [("C:\\in\\last.tif", "", ["C:\\out\\last.pdf"])]) == "OK 1"
    wait_until(lambda: "CClientEventsListener::raw_OnJobComplete" in agent.log(), what="job event")
    simulator.stop()
    # The session is checked once a minute: the agent notices within that.
    assert agent.process.wait(timeout=150) == 1
    log = agent.log()
    assert "ServiceWorking: The session with the recognition server is lost (error 0x" in log
    assert "COM Exception! Error code: 0x" in log
    assert "event 4 (error): The session with the recognition server is lost" in (
        agent.process.stderr.read().decode())
    with sqlite3.connect(agent.register_path) as db:
        assert db.execute("SELECT SF_FileName FROM SourceFiles").fetchall() == [("C:\\in\\last.tif",)]
    assert not accepts(port)


def test_missing_port_and_register_path_take_their_defaults(agent, simulator):
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", LogLevel=2)
    agent.start()
    wait_until(lambda: "ServiceWorking: Network port number: 5985" in agent.log(), what="port line")
    log = agent.log()
    assert "ServiceWorking: Can't get network port from registry. Using default port number (5985)." in log
    assert "ServiceWorking: Can't get database path from registry. Using default path:" in log
    assert str(agent.register_path) in log
    assert f'DataBaseFilePath = sz:"{agent.register_path}"' in agent.config.read_text()


def test_mistakes_in_the_configuration_file_are_reported_by_line_with_what_is_used(agent, simulator):
    port = free_port()
    agent.config.write_text("\n".join([
        "; written by hand",
        f'ABBYYRSServer = sz:"127.0.0.1:{simulator.port}"',
        f"NetworkPort = dword:{port}",
        "NetworkPrt = dword:5985",
        "LogLevel = dword:two",
        "DatabaseClearTime = 0x0130",
        "DatabaseClearEnabled: dword:1",
        'AllowedClient = sz:"10.0.0.7"',
    ]) + "\n")
    agent.start()
    wait_until(lambda: accepts(port), what="access port")
    where = f"Configuration file {agent.config}, line"
    expected = [
        f'{where} 4 ("NetworkPrt = dword:5985"): unknown value name "NetworkPrt"; it is ignored. '
        "Did you mean NetworkPort? NetworkPort is taken from line 3.",
        f'{where} 5 ("LogLevel = dword:two"): cannot be read: "two" is not a number (decimal, or '
        "hexadecimal after 0x). LogLevel keeps its default: 0 (errors only).",
        f'{where} 6 ("DatabaseClearTime = 0x0130"): cannot be read: no type before the data '
        '(sz:"text", dword:number or qword:number). DatabaseClearTime keeps its default: 0 (00:00).',
        f'{where} 7 ("DatabaseClearEnabled: dword:1"): cannot be read: ":" where "=" belongs '
        "(Name = type:data). DatabaseClearEnabled keeps its default: 0 (no scheduled check).",
        f'{where} 8 ("AllowedClient = sz:"10.0.0.7""): unknown value name "AllowedClient"; it is '
        "ignored. Did you mean AllowedClients? AllowedClients keeps its default: loopback only "
        "(127.0.0.0/8).",
    ]
    log = agent.log()
    for line in expected:
        assert line in log
    # Errors are logged at every level; the lines that read well are not reported.
    assert f"{where} 2 " not in log and f"{where} 3 " not in log


def test_a_document_id_is_never_given_twice_after_a_check_removed_the_last_document(agent, simulator,
                                                                                   tmp_path):
    port = free_port()
    running_agent(agent, simulator, port)
    out = tmp_path / "out"
    out.mkdir()

    def job(n, results):
        for name in results:
            (out / name).write_bytes(b"x")
        return simulator.complete("Invoices", [(f"C:\\in\\s{n}.tif", "", [str(out / r) for r in results])])

    def client(*args):
        result = quorvane_client(port, "--no-progress", *args)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def listed(access, since):
        return [(d[0], d[3], [r.rsplit("/", 1)[-1] for r in d[4]]) for d in access.documents(since)]

    assert job(1, ["s1-a.txt"]) == "OK 1"
    assert job(2, ["s2-a.txt", "s2-b.txt"]) == "OK 1"
    with AccessClient(port) as access:
        wait_until(lambda: access.stats(0)[0] == 2, what="two documents")
    # Document 2, the last, loses a result: the check removes its source row
    # and compacts the register; its other result row stays behind.
    (out / "s2-b.txt").unlink()
    assert "found missing 1\n" in client("check", "run")
    assert job(3, ["s3-a.txt"]) == "OK 1"
    with AccessClient(port) as access:
        wait_until(lambda: access.stats(2)[0] == 3, what="the next document above the search core's mark")
        assert listed(access, 0) == [(1, "C:\\in\\s1.tif", ["s1-a.txt"]), (3, "C:\\in\\s3.tif", ["s3-a.txt"])]
    shown = client("documents", "2")
    assert "document 3\n" in shown and "s2-a.txt" not in shown and "1 document(s)" in shown

    # Across a stop, and a check that removes the last document once more.
    agent.stop()
    earlier = len(agent.log())
    agent.start()
    wait_until(lambda: "listening started." in agent.log()[earlier:] and accepts(port), what="listening again")
    (out / "s3-a.txt").unlink()
    assert "found missing 1\n" in client("check", "run")
    assert job(4, ["s4-a.txt"]) == "OK 1"
    with AccessClient(port) as access:
        wait_until(lambda: access.stats(3)[0] == 4, what="document 4")
        assert listed(access, 0) == [(1, "C:\\in\\s1.tif", ["s1-a.txt"]), (4, "C:\\in\\s4.tif", ["s4-a.txt"])]


def test_the_status_counts_documents_and_shows_each_walking_client_across_a_restart(agent, simulator):
    port = free_port()
    running_agent(agent, simulator, port)
    assert simulator.burst(3, "counted") == 3
    with AccessClient(port) as client:
        wait_until(lambda: client.stats(0)[0] == 3, what="three documents")
    walked = quorvane_client(port, "documents")
    assert walked.returncode == 0, walked.stderr
    status = json.loads(quorvane_client(port, "status", "--json").stdout)
    assert (status["documents_in_register"], status["documents_registered_since_start"],
            status["newest_document_id"]) == (3, 3, 3)
    [walk] = status["client_walks"]
    assert (walk["address"], walk["asked_past"], walk["lag"]) == ("127.0.0.1", 3, 0)
    assert walk["last_request"] >= status["started"] and status["client_walks_left_out"] == 0

    # Two more: the client that walked is two behind, said in words too.
    assert simulator.burst(2, "later") == 2
    with AccessClient(port) as client:
        wait_until(lambda: client.stats(3)[0] == 5, what="five documents")
    shown = quorvane_client(port, "status")
    assert "documents:            5 in the register, 5 registered since the start; newest id 5" \
        in shown.stdout.splitlines(), shown.stdout
    assert any(line.startswith("  127.0.0.1: last request 20") and
               line.endswith("Z, asked past id 3, 2 document(s) behind")
               for line in shown.stdout.splitlines()), shown.stdout

    # A restart counts the register once more and remembers who walked it.
    agent.stop()
    agent.start()

    def restarted():
        shown = quorvane_client(port, "status", "--json")
        return shown.returncode == 0 and json.loads(shown.stdout)

    status = wait_until(lambda: (s := restarted()) and s["state"] == "running" and s, what="restart")
    assert (status["documents_in_register"], status["documents_registered_since_start"],
            status["newest_document_id"]) == (5, 0, 5)
    assert [(w["address"], w["asked_past"], w["lag"]) for w in status["client_walks"]] == [
        ("127.0.0.1", 3, 2)]
