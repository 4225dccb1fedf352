"""What the console agent says at its start about its settings, its log and
its instance, on standard error and in the log; the configuration check
option; and the register path that holds for a whole run."""

import signal
import subprocess

import pytest

from agent_protocol import AccessClient
from conftest import accepts, Agent, BIN, DEADLINE, free_port, wait_until

AGENT = str(BIN / "ABBYYRSQuorvaneAgentService")


def write_config(agent, *lines):
    agent.config.write_text("\n".join(lines) + "\n")


def stop_and_read_errors(agent):
    agent.signal(signal.SIGTERM)
    assert agent.process.wait(timeout=DEADLINE) == 0
    return agent.process.stderr.read().decode()


@pytest.mark.parametrize("line, shown", [
    ("NetworkPort = dword:0", "NetworkPort is 0, not a port number"),
    ("NetworkPort = dword:70000", "NetworkPort is 70000, not a port number"),
    ("NetworkPort = dword:0xFFFFFFFF", "NetworkPort is 4294967295, not a port number"),
    ("NetworkPort = dword:-1", "NetworkPort is set but cannot be read as a number"),
    ('NetworkPort = sz:"8080"', "NetworkPort is set but cannot be read as a number"),
])
def test_a_port_that_is_not_a_port_fails_the_start_naming_the_value(agent, simulator, line, shown):
    write_config(agent, f'ABBYYRSServer = sz:"127.0.0.1:{simulator.port}"', line, "LogLevel = dword:2")
    agent.start()
    assert agent.process.wait(timeout=DEADLINE) == 1
    errors = agent.process.stderr.read().decode()
    assert f"event 3 (error): The service cannot start: {shown}" in errors
    assert "set it to a" in errors and "65535" in errors
    log = agent.log()
    assert f"ServiceWorking: {shown}" in log
    # Nothing was started: no port opened, no workflow listened to.
    assert "NimbrelServer starting" not in log
    assert simulator.listening("Invoices") == "OK 0"


def test_configuration_problems_reach_standard_error_and_one_event(agent, simulator):
    port = free_port()
    write_config(agent, f'ABBYYRSServer = sz:"127.0.0.1:{simulator.port}"', f"NetworkPort = dword:{port}",
                 "LogLevel = dword:7", "BackfillMode = dword:2", 'AllowedClients = sz:"10.0.0.300"')
    agent.start()
    wait_until(lambda: accepts(port), what="access port")
    errors = stop_and_read_errors(agent)
    problems = [
        '("LogLevel = dword:7"): LogLevel is 7, outside its range 0 to 2: it acts as 2',
        '("BackfillMode = dword:2"): BackfillMode is 2, outside its range 0 to 1: it acts as 0',
        'AllowedClients ("10.0.0.300") is not a list of IPv4 addresses and networks',
    ]
    log = agent.log()
    for problem in problems:
        assert problem in errors
        assert problem in log
    assert errors.count("configuration problems") == 1
    assert f"event 17 (warning): 3 configuration problems; see the log: {agent.log_path}" in errors


def check_config(agent):
    return subprocess.run([AGENT, "-checkconfig"], env=agent.env, capture_output=True, text=True,
                          timeout=DEADLINE)


def test_the_check_option_lists_each_problem_and_exits_by_the_outcome(agent):
    write_config(agent, "NetworkPort = dword:70000", "LogLevel = dword:7", "DatabaseClearTime = dword:0x1800",
                 "NetworkPrt = dword:6000")
    result = check_config(agent)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert len(lines) == 5
    assert "NetworkPort is 70000, outside its range 1 to 65535: the service does not start." in lines[0]
    assert "LogLevel is 7" in lines[1]
    assert "DatabaseClearTime is 0x1800, not a time of day" in lines[2]
    assert 'unknown value name "NetworkPrt"' in lines[3]
    assert lines[4] == "4 configuration problems."

    write_config(agent, "NetworkPort = dword:6000", "LogLevel = dword:2")
    result = check_config(agent)
    assert (result.returncode, result.stdout) == (0, "The configuration has no problems.\n")


def test_a_missing_log_folder_is_made_and_one_that_cannot_be_is_said(agent, simulator, tmp_path):
    port = free_port()
    log = tmp_path / "logs" / "agent" / "agent.log"
    write_config(agent, f'ABBYYRSServer = sz:"127.0.0.1:{simulator.port}"', f"NetworkPort = dword:{port}",
                 f'LogFilePathSvc = sz:"{log}"', "LogLevel = dword:2")
    agent.start()
    wait_until(lambda: accepts(port), what="access port")
    assert "event 16" not in stop_and_read_errors(agent)
    assert "ServiceWorking: Network port number:" in log.read_text()

    # A file where the folder should be: the folder cannot be made.
    (tmp_path / "blocked").write_text("")
    blocked = tmp_path / "blocked" / "agent.log"
    write_config(agent, f'ABBYYRSServer = sz:"127.0.0.1:{simulator.port}"', f"NetworkPort = dword:{port}",
                 f'LogFilePathSvc = sz:"{blocked}"')
    agent.start()
    wait_until(lambda: accepts(port), what="access port")
    errors = stop_and_read_errors(agent)
    assert (f"event 16 (error): The log file {blocked} cannot be written: its folder cannot be made ("
            in errors)
    assert "the agent runs without a log." in errors


def test_a_second_instance_says_why_it_ends(agent, simulator, tmp_path):
    port = free_port()
    write_config(agent, f'ABBYYRSServer = sz:"127.0.0.1:{simulator.port}"', f"NetworkPort = dword:{port}",
                 "LogLevel = dword:2")
    agent.start()
    wait_until(lambda: accepts(port), what="access port")
    second = Agent(tmp_path)  # the same configuration and data folder
    second.start()
    assert second.process.wait(timeout=DEADLINE) == 1
    lock = agent.product_folder / "ABBYYRSQuorvaneAgentService.lock"
    reason = f"The agent does not start: another instance of the agent is running: it holds {lock}."
    assert second.process.stderr.read().decode() == reason + "\n"
    wait_until(lambda: f"ServiceMain: {reason}" in agent.log(), what="the reason in the log")
    assert accepts(port)


def test_the_register_path_holds_for_the_whole_run(agent, simulator, tmp_path):
    port = free_port()
    settings = [f'ABBYYRSServer = sz:"127.0.0.1:{simulator.port}"', f"NetworkPort = dword:{port}",
                "LogLevel = dword:2"]
    write_config(agent, *settings)
    agent.start()
    wait_until(lambda: accepts(port), what="access port")
    wait_until(lambda: "listening started." in agent.log(), what="listening")
    assert simulator.complete("Invoices", [("C:\\in\\one.tif", "", ["C:\\out\\one.pdf"])]) == "OK 1"
    with AccessClient(port) as client:
        wait_until(lambda: client.stats(0)[0] == 1, what="the document")

    moved = tmp_path / "elsewhere" / "register.fdb"
    moved.parent.mkdir()
    write_config(agent, *settings, f'DataBaseFilePath = sz:"{moved}"')
    assert simulator.complete("Invoices", [("C:\\in\\two.tif", "", [])]) == "OK 1"
    # A new connection reads the register the writer writes, not a new one.
    with AccessClient(port) as client:
        wait_until(lambda: client.stats(0)[0] == 2, what="the second document")
        assert [d[3] for d in client.documents(0)] == ["C:\\in\\one.tif", "C:\\in\\two.tif"]
    assert not moved.exists()
    change = (f'DataBaseFilePath is now "{moved}" while the agent runs on the register '
              f"{agent.register_path}: the change takes effect at the next start.")
    wait_until(lambda: change in agent.log(), what="the change logged")
    assert agent.log().count("DataBaseFilePath is now") == 1
    stop_and_read_errors(agent)

    # The next start takes the new path.
    agent.start()
    wait_until(lambda: accepts(port), what="access port")
    with AccessClient(port) as client:
        assert client.stats(0)[0] == 0
    assert moved.exists()
