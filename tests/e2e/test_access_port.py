"""The access port under careless clients: idle connections that would hold
every place, the idle time-out, refusals logged once a minute, and clients
that send requests without ever reading the replies."""

import socket
import struct

import pytest

from agent_protocol import AccessClient, ProtocolError
from conftest import RELEASE_BIN, Agent, free_port, wait_until


def start(agent, simulator, **values):
    port = free_port()
    agent.configure(ABBYYRSServer=f"127.0.0.1:{simulator.port}", NetworkPort=port, LogLevel=0, **values)
    agent.start()
    wait_until(lambda: simulator.listening("Invoices") == "OK 1", what="listening")
    return port


def served(port):
    try:
        with AccessClient(port, timeout=10) as client:
            return client.stats(0) is not None
    except (ConnectionError, ProtocolError, OSError):
        return False


def test_idle_connections_give_way_to_a_real_client_and_refusals_are_logged_once(agent, simulator):
    port = start(agent, simulator, MaxClientConnections=20)
    idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(60)]
    try:
        # Those beyond the limit are closed on arrival; the first twenty stay.
        wait_until(lambda: "refused: the connections open are as many as MaxClientConnections" in agent.log(),
                   what="the refusal logged")
        # Once the idle ones have been idle a few seconds, a real client is served.
        wait_until(lambda: served(port), what="a client served beside the idle connections")
        refusals = [line for line in agent.log().splitlines() if "refused: the connections open" in line]
        assert len(refusals) == 1, refusals
        assert "Client 127.0.0.1 refused:" in refusals[0]
    finally:
        for s in idle:
            s.close()


def test_the_idle_timeout_closes_a_silent_client(agent, simulator):
    port = start(agent, simulator, ClientIdleTimeout=1)
    with AccessClient(port) as client:
        client.stats(0)
        client.sock.settimeout(30)
        assert client.sock.recv(1) == b""  # closed by the agent, not by the deadline


def test_an_unknown_request_is_logged_at_level_0(agent, simulator):
    port = start(agent, simulator)
    for code in (259, 2**64 - 1):
        with AccessClient(port) as client:
            client.sock.sendall(code.to_bytes(8, "little"))
            client.sock.settimeout(30)
            assert client.sock.recv(1) == b""
    wait_until(lambda: "Client 127.0.0.1 refused: unknown request, code 259." in agent.log(),
               what="the refusal logged")


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def sends_refused(sockets, burst):
    """Sends to every socket what it takes; true when none takes any more."""
    blocked = 0
    for s in sockets:
        try:
            s.send(burst)
        except BlockingIOError:
            blocked += 1
    return blocked == len(sockets)


@pytest.mark.skipif(not RELEASE_BIN, reason="memory is measured in the optimised build: set AGENT_RELEASE_BIN")
def test_clients_that_never_read_their_replies_do_not_grow_the_agent(tmp_path, simulator):
    # The sanitizers keep freed memory for a while, so only the optimised
    # build shows what the agent itself holds.
    agent = Agent(tmp_path, RELEASE_BIN)
    try:
        port = start(agent, simulator)
        assert served(port)
        before = resident_mb(agent.process.pid)
        status = struct.pack("<Q", 257)
        greedy = [socket.create_connection(("127.0.0.1", port)) for _ in range(50)]
        try:
            for s in greedy:
                s.setblocking(False)
            # Each connection takes requests until its replies fill the way
            # back; then the agent reads no more from it, and the client's
            # sends stay refused.
            burst = status * 4096
            wait_until(lambda: sends_refused(greedy, burst) and sends_refused(greedy, burst),
                       deadline=180, what="every connection stopped being read")
            assert served(port), "a normal client is served beside them"
            grown = resident_mb(agent.process.pid) - before
            assert grown <= 60, f"resident memory grew by {grown:.0f} MB"
        finally:
            for s in greedy:
                s.close()
        assert served(port)
    finally:
        agent.stop()
