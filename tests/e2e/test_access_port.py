"""The access port under careless clients: idle connections that would hold
every place, the idle time-out, and refusals logged once a minute."""

import socket

from agent_protocol import AccessClient, ProtocolError
from conftest import free_port, wait_until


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
    for code in (258, 2**64 - 1):
        with AccessClient(port) as client:
            client.sock.sendall(code.to_bytes(8, "little"))
            client.sock.settimeout(30)
            assert client.sock.recv(1) == b""
    wait_until(lambda: "Client 127.0.0.1 refused: unknown request, code 258." in agent.log(),
               what="the refusal logged")
