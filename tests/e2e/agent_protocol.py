"""A small client of the agent's access protocol, for end-to-end tests."""

import socket
import struct


class ProtocolError(Exception):
    pass


def _text(value):
    return value.encode("utf-16-le") + b"\0\0"


class AccessClient:
    def __init__(self, port, host="127.0.0.1", timeout=20.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _receive(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise ProtocolError("connection closed")
            data += chunk
        return data

    def _receive_text(self):
        data = b""
        while True:
            unit = self._receive(2)
            if unit == b"\0\0":
                return data.decode("utf-16-le")
            data += unit

    def _request(self, code, argument=None):
        payload = struct.pack("<Q", code)
        if isinstance(argument, int):
            payload += struct.pack("<q", argument)
        elif isinstance(argument, str):
            payload += _text(argument)
        self.sock.sendall(payload)

    def _number(self, code, argument=None):
        self._request(code, argument)
        return struct.unpack("<q", self._receive(8))[0]

    def stats(self, mark=0):
        self._request(1, mark)
        return struct.unpack("<qqqq", self._receive(32))

    def stats_together(self, count, mark=0):
        """`count` statistics requests sent in one piece, before any reply is
        read, as a client that does not wait may send them; their replies."""
        self.sock.sendall(struct.pack("<Qq", 1, mark) * count)
        data = self._receive(32 * count)
        return [struct.unpack_from("<qqqq", data, 32 * i) for i in range(count)]

    def documents(self, since=0):
        """Every document after `since`: (id, date, password, name, [results])."""
        assert self._number(2, since) == 1
        documents = []
        while True:
            doc_id = self._number(4)
            if doc_id == 0:
                break
            self._request(5)
            date = struct.unpack("<q", self._receive(8))[0]
            password = self._receive_text()
            name = self._receive_text()
            count = self._number(6)
            results = []
            for _ in range(count):
                self._request(7)
                results.append(self._receive_text())
            documents.append((doc_id, date, password, name, results))
        assert self._number(3) == 1
        return documents

    def file_data(self, path):
        self._request(8, path)
        size = struct.unpack("<q", self._receive(8))[0]
        return self._receive(size) if size > 0 else b""

    def removals(self, since=0):
        self._request(9, since)
        count, latest = struct.unpack("<qq", self._receive(16))
        names = []
        while True:
            self._request(11)
            name = self._receive_text()
            if not name:
                break
            names.append(name)
        assert self._number(10) == 1
        return count, latest, names

    def check_start(self):
        return self._number(12)

    def check_state(self):
        return (self._number(13), self._number(14), self._number(15), self._number(16))
