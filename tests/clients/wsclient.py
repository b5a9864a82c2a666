"""A small RFC 6455 client for the end-to-end tests, written from the RFC and nothing of ours.

It speaks what the desktop front end speaks on the update channel: text frames of JSON, masked
from the client; it answers the server's JSON keepalive pings with pongs, so a connection held
open by a test stays alive. It can also misbehave on purpose (oversized and fragmented messages,
frames of any opcode), which the abuse tests need.
"""

import base64
import hashlib
import json
import os
import socket
import struct
import threading
import time

_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA


class HandshakeError(Exception):
    def __init__(self, status, headers, body):
        super().__init__("websocket upgrade answered %d" % status)
        self.status = status
        self.headers = headers
        self.body = body


class Closed(Exception):
    """The server closed the connection (close frame or end of stream)."""


class WsClient:
    def __init__(self, port, query="", origin=None, host="127.0.0.1", path="/ws", timeout=60.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.settimeout(timeout)
        self._buf = b""
        self._send_lock = threading.Lock()
        self.closed = False
        self.close_code = None  # of the server's close frame, once one came
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [
            "GET %s%s HTTP/1.1" % (path, query),
            "Host: %s:%d" % (host, port),
            "Upgrade: websocket",
            "Connection: Upgrade",
            "Sec-WebSocket-Key: " + key,
            "Sec-WebSocket-Version: 13",
        ]
        if origin is not None:
            lines.append("Origin: " + origin)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = self._read_until(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        status = int(status_line.split(" ")[1])
        headers = {}
        for h in header_lines:
            k, _, v = h.partition(":")
            headers[k.strip().lower()] = v.strip()
        if status != 101:
            body = b""
            n = int(headers.get("content-length", "0"))
            if n:
                body = self._read_exact(n)
            self.sock.close()
            raise HandshakeError(status, headers, body)
        want = base64.b64encode(hashlib.sha1((key + _GUID).encode()).digest()).decode()
        if headers.get("sec-websocket-accept") != want:
            raise AssertionError("bad Sec-WebSocket-Accept %r" % headers.get("sec-websocket-accept"))
        if headers.get("upgrade", "").lower() != "websocket":
            raise AssertionError("bad Upgrade header %r" % headers.get("upgrade"))

    # ---- bytes ----

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            raise Closed()
        self._buf += chunk

    def _read_until(self, sep):
        while sep not in self._buf:
            self._fill()
        i = self._buf.index(sep) + len(sep)
        out, self._buf = self._buf[:i], self._buf[i:]
        return out

    def _read_exact(self, n):
        while len(self._buf) < n:
            self._fill()
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    # ---- frames ----

    def send_frame(self, opcode, payload, fin=True, mask=True):
        if isinstance(payload, str):
            payload = payload.encode()
        b0 = (0x80 if fin else 0) | opcode
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", b0, (0x80 if mask else 0) | n)
        elif n < 65536:
            head = struct.pack("!BBH", b0, (0x80 if mask else 0) | 126, n)
        else:
            head = struct.pack("!BBQ", b0, (0x80 if mask else 0) | 127, n)
        if mask:
            key = os.urandom(4)
            body = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            data = head + key + body
        else:
            data = head + payload
        with self._send_lock:
            try:
                self.sock.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                raise Closed()

    def send_text(self, text):
        self.send_frame(OP_TEXT, text)

    def send_json(self, obj):
        self.send_text(json.dumps(obj, separators=(",", ":")))

    def recv_frame(self):
        b0, b1 = self._read_exact(2)
        n = b1 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self._read_exact(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self._read_exact(8))
        if b1 & 0x80:
            raise AssertionError("server frames must not be masked")
        return bool(b0 & 0x80), b0 & 0x0F, self._read_exact(n)

    def recv_message(self):
        """The next data message as (opcode, bytes), control frames handled on the way."""
        parts, first_op = [], None
        while True:
            fin, op, payload = self.recv_frame()
            if op == OP_CLOSE:
                self.closed = True
                if len(payload) >= 2:
                    (self.close_code,) = struct.unpack("!H", payload[:2])
                raise Closed()
            if op == OP_PING:
                self.send_frame(OP_PONG, payload)
                continue
            if op == OP_PONG:
                continue
            if op != OP_CONT:
                first_op = op
            parts.append(payload)
            if fin:
                return first_op, b"".join(parts)

    def recv_json(self, keepalive=False):
        """The next JSON message. The channel's own keepalive pings are answered with a pong and
        skipped unless keepalive is true."""
        while True:
            op, data = self.recv_message()
            if op != OP_TEXT:
                raise AssertionError("unexpected opcode %d" % op)
            msg = json.loads(data)
            if isinstance(msg, dict) and msg.get("type") == "ping" and not keepalive:
                self.send_json({"type": "pong", "stime": int(time.time())})
                continue
            return msg

    def wait_closed(self):
        """True when the server ends the connection; messages before the end are skipped."""
        try:
            while True:
                self.recv_message()
        except Closed:
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.close()
