"""The keys that protect stored passwords, with the console agent: a key lost
is replaced with word of it, and a key put back serves its passwords again
while the new key's stay served."""

import os
import signal
import sqlite3

from agent_protocol import AccessClient
from conftest import free_port, wait_until


def start(agent, simulator, port):
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=port, LogLevel=2)
    earlier = len(agent.log())
    agent.start()
    wait_until(lambda: simulator.listening("Invoices") == "OK 1" and "Сканы" in agent.log()[earlier:],
               what="listening")


def stop(agent):
    """Stops the agent; what it reported on standard error (its events)."""
    agent.signal(signal.SIGTERM)
    assert agent.process.wait(timeout=120) == 0
    return agent.process.stderr.read().decode()


def passwords(port):
    """Each document's password as a client is served it, by source file name."""
    with AccessClient(port) as client:
        return {name.rsplit("\\", 1)[-1]: password for _, _, password, name, _ in client.documents(0)}


def registered(agent):
    with sqlite3.connect(agent.register_path) as db:
        return db.execute("SELECT COUNT(*) FROM SourceFiles").fetchone()[0]


def capture(agent, simulator, name, password):
    before = registered(agent)
    assert simulator.burst(1, name, password=password) == 1
    wait_until(lambda: registered(agent) == before + 1, what=name)


def test_a_lost_key_is_replaced_with_word_of_it_and_a_key_put_back_serves_its_passwords(
        agent, simulator):
    port = free_port()
    key = agent.product_folder / "agent-protection.key"
    start(agent, simulator, port)
    capture(agent, simulator, "old", "s3cret-old")
    stop(agent)
    backup = key.read_bytes()

    # Every key file is lost while the agent is stopped.
    for path in agent.product_folder.glob("agent-protection.key*"):
        path.unlink()
    start(agent, simulator, port)
    capture(agent, simulator, "new", "s3cret-new")
    served = passwords(port)
    assert sorted(served.items()) == [("new-0.tif", "s3cret-new"), ("old-0.tif", "")]

    # The backup comes back over the new key while the agent runs.
    key.write_bytes(backup)
    os.chmod(key, 0o600)
    assert passwords(port) == {"old-0.tif": "s3cret-old", "new-0.tif": "s3cret-new"}
    events = stop(agent)
    assert "is missing while the register holds 1 protected passwords" in events
    assert "A new protection key was made at " + str(key) in events
    assert "DBProtectPassword: A new protection key was made at " + str(key) in agent.log()

    # The next start has every key it needs, and nothing to say of them.
    start(agent, simulator, port)
    assert passwords(port) == {"old-0.tif": "s3cret-old", "new-0.tif": "s3cret-new"}
    events = stop(agent)
    assert "protection key" not in events
