"""The server as the desktop front end sees it: typed commands posted to the local HTTP API, their
lines and output watched over the WebSocket, keyboard input typed back into them, and what a
hostile peer may send to either listener. Each test class starts the built server binary as the
front end starts it (development mode, a home of its own, standard input held) and drives it over
real loopback sockets, inside a network namespace of the test's own, since the ports are fixed.
The time-limit classes run the held host (tests/e2e/heldhost.cpp): the same start-up, with a short
API time limit the binary cannot be given.

Run: frontend_e2e.py <tarnsrv> <heldhost> <application folder> [unittest arguments, e.g. RunTest]
"""

import base64
import json
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients"))

from netns import enter_own_net_namespace  # noqa: E402
from tarnsrv import Api, Server, b64  # noqa: E402
from wsclient import Closed, HandshakeError, WsClient  # noqa: E402

SERVER_PROGRAM = None
HELD_PROGRAM = None
APP_PATH = None
NETNS_ERROR = None  # why no namespace of our own could be made; the classes skip then
LIMIT = 120.0  # generous: the tests must pass on a loaded two-core machine


def new_id():
    return str(uuid.uuid4())


class HostCase(unittest.TestCase):
    """One server for the class; every test uses its own screens and client ids."""

    held = False  # run the held host instead of the binary

    @classmethod
    def setUpClass(cls):
        if NETNS_ERROR:
            raise unittest.SkipTest(NETNS_ERROR)
        cls.host = Server(HELD_PROGRAM if cls.held else SERVER_PROGRAM, APP_PATH)
        cls.api = Api(cls.host.api_port, cls.host.authkey)

    @classmethod
    def tearDownClass(cls):
        rc = cls.host.stop()
        if rc != 0:
            raise AssertionError("the server exited %d; log:\n%s" % (rc, cls.host.log_text()[-4000:]))

    def _log_tail(self):
        return self.host.log_text()[-3000:]

    # ---- screens and typed lines ----

    def new_screen(self, name):
        """A new screen in the host's session; gives its id."""
        ans = self.typed("/screen:open name=%s" % name, self.host.screen_id)
        for s in ans["data"]["screens"]:
            if s["name"] == name:
                return s["screenid"]
        self.fail("no screen %s in %r" % (name, ans))

    def typed(self, line, screen_id):
        ans = self.api.typed(line, self.host.session_id, screen_id, self.host.remote_id)
        self.assertNotIn("error", ans, line)
        return ans

    # ---- the update channel ----

    def connect_ws(self, client_id=None, query=None, origin=None):
        q = query if query is not None else "?clientid=" + (client_id or new_id())
        c = WsClient(self.host.ws_port, q, origin=origin, timeout=LIMIT)
        self.addCleanup(c.close)
        self.assertEqual(c.recv_json(), {"type": "hello"})
        return c

    def watch_msg(self, screen_id, key=None, connect=True):
        return {
            "type": "watchscreen",
            "sessionid": self.host.session_id,
            "screenid": screen_id,
            "authkey": self.host.authkey if key is None else key,
            "connect": connect,
        }

    def watcher(self, screen_id, client_id=None):
        """A client watching screen_id; returns once the server has put the watch in place (the
        connect update is sent after it)."""
        c = self.connect_ws(client_id)
        c.send_json(self.watch_msg(screen_id))
        m = c.recv_json()
        self.assertTrue(m.get("connect"), m)
        return c

    def feinput(self, ws, screen_id, line_id, data=None, signame=None):
        pk = {
            "type": "feinput",
            "ck": "%s/%s" % (screen_id, line_id),
            "remote": {"ownerid": "", "remoteid": self.host.remote_id, "name": ""},
            "inputdata64": b64(data) if data is not None else "",
        }
        if signame:
            pk["signame"] = signame
        ws.send_json(pk)


class CommandStream:
    """What one watcher saw of one command: its line update, its output in order, and its end."""

    def __init__(self, ws, cmdstr):
        self.ws = ws
        self.cmdstr = cmdstr
        self.line = None
        self.chunks = []  # (ptypos, bytes) in arrival order
        self.done = None  # the command record of the update that ended it
        self.order = []   # "line", "pty", "done" as they came

    def read_line(self):
        """Reads until this command's line has arrived; gives the line id."""
        while self.line is None:
            self._take(self.ws.recv_json())
        return self.line["lineid"]

    def read_to_end(self):
        self.read_line()
        while self.done is None:
            self._take(self.ws.recv_json())
        return self

    def _take(self, m):
        line = m.get("line")
        cmd = m.get("cmd")
        if self.line is None:
            if line and cmd and cmd.get("cmdstr") == self.cmdstr:
                self.line = line
                self.order.append("line")
                if cmd.get("donets"):
                    self.done = cmd
                    self.order.append("done")
            elif "ptydata64" in m:
                self.order.append("pty-before-line")
            return
        lid = self.line["lineid"]
        if "ptydata64" in m and m.get("lineid") == lid:
            self.chunks.append((m["ptypos"], base64.b64decode(m["ptydata64"])))
            self.order.append("pty")
        elif cmd and cmd.get("lineid") == lid and cmd.get("donets"):
            self.done = cmd
            self.order.append("done")

    def output(self):
        return b"".join(c for _, c in self.chunks)

    def contiguous(self):
        pos = 0
        for p, c in self.chunks:
            if p != pos:
                return False
            pos += len(c)
        return True


def pty_lines(text):
    """Output as a pseudo-terminal gives it back (newline becomes CR LF)."""
    return text.replace("\n", "\r\n").encode()


class AuthTest(HostCase):
    ROUTES = [
        ("GET", "/api/ptyout"),
        ("GET", "/api/remote-pty"),
        ("GET", "/api/rtnstate"),
        ("GET", "/api/get-screen-lines"),
        ("POST", "/api/run-command"),
        ("GET", "/api/get-client-data"),
        ("POST", "/api/set-winsize"),
        ("POST", "/api/log-active-state"),
    ]
    # Served by their own handlers; checked once the router has them.
    FILE_ROUTES = [("GET", "/api/read-file"), ("POST", "/api/write-file")]

    def routes(self):
        routes = list(self.ROUTES)
        for method, path in self.FILE_ROUTES:
            if self.api.call(method, path, key=False).status != 404:
                routes.append((method, path))
        return routes

    def test_every_route_refuses_missing_empty_and_wrong_keys(self):
        key = self.host.authkey
        cases = [
            ("no header", {}, "no x-authkey header"),
            ("empty key", {"X-AuthKey": ""}, "no x-authkey header"),
            ("upper case", {"X-AuthKey": key.upper()}, "x-authkey header is invalid"),
            ("one letter's case", {"X-AuthKey": key.replace(next(ch for ch in key if ch.isalpha()),
                                                             next(ch for ch in key if ch.isalpha()).upper(), 1)},
             "x-authkey header is invalid"),
            ("prefix", {"X-AuthKey": key[:-1]}, "x-authkey header is invalid"),
            ("longer", {"X-AuthKey": key + "0"}, "x-authkey header is invalid"),
        ]
        for method, path in self.routes():
            for name, headers, want in cases:
                with self.subTest(route=path, case=name):
                    a = self.api.call(method, path, body="{}", headers=headers, key=False)
                    self.assertEqual(a.status, 500)
                    self.assertEqual(a.text(), want)
                    self.assertNotIn("cache-control", a.headers)
            with self.subTest(route=path, case="header name in any case"):
                a = self.api.call(method, path, body="{}", headers={"x-AUTHKEY": key}, key=False)
                self.assertNotIn(a.text(), ("no x-authkey header", "x-authkey header is invalid"))
                self.assertEqual(a.headers.get("cache-control"), "no-cache")

    def test_refused_run_command_runs_nothing(self):
        screen = self.new_screen("refused")
        marker = "/tmp/tarn-e2e-refused-%s" % new_id()
        pk = {
            "type": "fecmd", "metacmd": "eval", "args": ["touch " + marker], "interactive": True,
            "uicontext": {"sessionid": self.host.session_id, "screenid": screen,
                          "remote": {"ownerid": "", "remoteid": self.host.remote_id, "name": ""}},
        }
        for headers in ({}, {"X-AuthKey": self.host.authkey.upper()}):
            a = self.api.call("POST", "/api/run-command", pk, headers=headers, key=False)
            self.assertEqual(a.status, 500)
        # A command typed with the key afterwards runs and is the screen's only line.
        ws = self.watcher(screen)
        self.typed("echo after", screen)
        CommandStream(ws, "echo after").read_to_end()
        lines = self.api.call("GET", "/api/get-screen-lines?screenid=" + screen).json()["data"]["lines"]
        self.assertEqual([ln["linenum"] for ln in lines], [1])
        self.assertFalse(os.path.exists(marker))


class RunTest(HostCase):
    def test_run_line_and_output_reach_the_watcher_and_the_routes(self):
        screen = self.new_screen("run")
        ws = self.watcher(screen)
        cmd = "printf 'one\\ntwo\\n'; echo three-$((6*7))"
        ans = self.api.typed(cmd, self.host.session_id, screen, self.host.remote_id)
        self.assertEqual(ans, {"success": True})  # the line travels over the bus only
        s = CommandStream(ws, cmd).read_to_end()
        self.assertEqual(s.order[0], "line")
        self.assertEqual(s.order[-1], "done")
        self.assertTrue(s.contiguous(), s.chunks)
        self.assertEqual(s.output(), pty_lines("one\ntwo\nthree-42\n"))
        self.assertEqual(s.done["status"], "done")
        self.assertEqual(s.done["exitcode"], 0)
        line_id = s.line["lineid"]

        a = self.api.call("GET", "/api/ptyout?screenid=%s&lineid=%s" % (screen, line_id))
        self.assertEqual(a.status, 200)
        self.assertEqual(a.headers.get("x-ptydataoffset"), "0")
        self.assertEqual(a.body, s.output())

        lines = self.api.call("GET", "/api/get-screen-lines?screenid=" + screen).json()["data"]
        self.assertEqual([ln["lineid"] for ln in lines["lines"]], [line_id])
        self.assertEqual([c["status"] for c in lines["cmds"]], ["done"])

        # The agent's connection console is served too; a remote id of no connection is empty.
        a = self.api.call("GET", "/api/remote-pty?remoteid=" + self.host.remote_id)
        self.assertEqual(a.status, 200)
        self.assertIn("x-ptydataoffset", a.headers)
        a = self.api.call("GET", "/api/remote-pty?remoteid=" + new_id())
        self.assertEqual((a.status, a.headers.get("x-ptydataoffset"), a.body), (200, "0", b""))

    def test_client_record_holds_ai_options_only_once_set(self):
        """A command's answer and the client-data route send the same record: without AI options
        until one is set, then with them."""
        def route():
            a = self.api.call("GET", "/api/get-client-data")
            self.assertEqual(a.status, 200)
            return a.json()["data"]

        for line in ("/client:set termfontsize=13", "/client:accepttos"):
            sent = self.typed(line, self.host.screen_id)["data"]["clientdata"]
            self.assertNotIn("openaiopts", sent, line)
            self.assertNotIn("openaiopts", route(), line)
        self.assertEqual(route()["feopts"], {"termfontsize": 13})

        sent = self.typed("/client:set openaimodel=", self.host.screen_id)["data"]["clientdata"]
        self.assertEqual(sent["openaiopts"], {"model": "", "apitoken": ""})
        self.assertEqual(route()["openaiopts"], {"model": "", "apitoken": ""})
        sent = self.typed("/client:set termfontsize=12", self.host.screen_id)["data"]["clientdata"]
        self.assertEqual(sent, route())

    def test_commands_posted_at_once_each_get_their_own_line(self):
        screen = self.new_screen("parallel")
        ws = self.watcher(screen)
        n = 20
        cmds = ["echo 'n%d héllo ✓'" % i for i in range(n)]
        answers, errors = [None] * n, []

        def post(i):
            try:
                answers[i] = self.api.typed(cmds[i], self.host.session_id, screen, self.host.remote_id)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=post, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(LIMIT)
        self.assertEqual(errors, [])
        self.assertEqual(answers, [{"success": True}] * n)
        # Every command's line, output and end, whatever the order they ran in.
        lines, outputs, done = {}, {}, set()
        while len(done) < n:
            m = ws.recv_json()
            line, cmd = m.get("line"), m.get("cmd")
            if line and cmd and cmd.get("cmdstr") in cmds:
                lines[line["lineid"]] = (line["linenum"], cmd["cmdstr"])
            if "ptydata64" in m and m["lineid"] in lines:
                outputs[m["lineid"]] = outputs.get(m["lineid"], b"") + base64.b64decode(m["ptydata64"])
            if cmd and cmd.get("donets") and cmd.get("lineid") in lines:
                done.add(cmd["lineid"])
        self.assertEqual(sorted(num for num, _ in lines.values()), list(range(1, n + 1)))
        for lid, (_, cmdstr) in lines.items():
            want = (cmdstr[len("echo '"):-1] + "\r\n").encode()
            self.assertEqual(outputs.get(lid), want, cmdstr)
            a = self.api.call("GET", "/api/ptyout?screenid=%s&lineid=%s" % (screen, lid))
            self.assertEqual(a.body, want, cmdstr)

    def test_output_beyond_the_circular_file_keeps_its_offset(self):
        # 200000 numbered lines are more than the command's 1 MiB output file holds: the route
        # gives the newest bytes and where they stand in everything the command wrote.
        screen = self.new_screen("big")
        ws = self.watcher(screen)
        cmd = "seq 1 200000"
        self.typed(cmd, screen)
        s = CommandStream(ws, cmd)
        s.read_line()
        # Updates that a busy client cannot take are dropped by the bus; only the end matters.
        while s.done is None:
            s._take(ws.recv_json())
        whole = pty_lines("".join("%d\n" % i for i in range(1, 200001)))
        a = self.api.call("GET", "/api/ptyout?screenid=%s&lineid=%s" % (screen, s.line["lineid"]))
        self.assertEqual(a.status, 200)
        off = int(a.headers["x-ptydataoffset"])
        self.assertGreater(off, 0)
        self.assertLessEqual(len(a.body), 1 << 20)
        self.assertEqual(off + len(a.body), len(whole))
        self.assertEqual(a.body, whole[off:])

    def test_feinput_reaches_read_and_a_signal_ends_sleep(self):
        screen = self.new_screen("input")
        ws = self.watcher(screen)
        cmd = 'read -r x; echo "got:$x"'
        self.typed(cmd, screen)
        s = CommandStream(ws, cmd)
        line_id = s.read_line()
        self.feinput(ws, screen, line_id, data="hello world\n")
        s.read_to_end()
        self.assertIn(b"got:hello world", s.output())
        self.assertEqual(s.done["exitcode"], 0)

        cmd = "sleep 600"
        t0 = time.monotonic()
        self.typed(cmd, screen)
        s = CommandStream(ws, cmd)
        line_id = s.read_line()
        self.feinput(ws, screen, line_id, signame="SIGINT")
        s.read_to_end()
        self.assertLess(time.monotonic() - t0, 300)
        self.assertNotEqual(s.done["exitcode"], 0)

    def test_winsize_through_feinput_resizes_the_terminal(self):
        screen = self.new_screen("winsize")
        ws = self.watcher(screen)
        cmd = "stty size; read -r x; stty size"
        self.typed(cmd, screen)
        s = CommandStream(ws, cmd)
        line_id = s.read_line()
        # The first size is printed before the new one is sent: sent earlier, it could reach the
        # terminal before the first stty runs.
        while b"\r\n" not in s.output():
            s._take(ws.recv_json())
        ws.send_json({
            "type": "feinput",
            "ck": "%s/%s" % (screen, line_id),
            "remote": {"ownerid": "", "remoteid": self.host.remote_id, "name": ""},
            "inputdata64": b64("\n"),
            "winsize": {"rows": 33, "cols": 91},
        })
        s.read_to_end()
        # The typed window of 40 by 120 first; the data and then the new size, in that order.
        self.assertEqual(s.output(), b"40 120\r\n\r\n33 91\r\n")

    def test_reconnect_within_the_grace_keeps_the_watch(self):
        # A front end that reloads: its connection drops while a command waits for input; the
        # new connection under the same client id presents the key without asking to watch anew
        # (same ids), types the input and sees the command end.
        screen = self.new_screen("reconnect")
        cid = new_id()
        a = self.watcher(screen, client_id=cid)
        cmd = 'read -r x; echo "got:$x"'
        self.typed(cmd, screen)
        line_id = CommandStream(a, cmd).read_line()
        a.close()
        b = self.connect_ws(client_id=cid)
        b.send_json(self.watch_msg(screen, connect=True))
        self.assertTrue(b.recv_json().get("connect"))
        self.feinput(b, screen, line_id, data="back\n")
        s = CommandStream(b, cmd)
        s.line = {"lineid": line_id}
        s.read_to_end()
        self.assertIn(b"got:back", s.output())

    def test_input_over_the_limit_is_refused(self):
        screen = self.new_screen("biginput")
        ws = self.watcher(screen)
        cmd = 'read -r x; echo "len:${#x}"'
        self.typed(cmd, screen)
        s = CommandStream(ws, cmd)
        line_id = s.read_line()
        # Input that is not Base64 goes to the agent as received; it must cost neither the
        # command nor the connection.
        ws.send_json({"type": "feinput", "ck": "%s/%s" % (screen, line_id),
                      "remote": {"ownerid": "", "remoteid": self.host.remote_id, "name": ""},
                      "inputdata64": "%%%%not base64"})
        # A command key that names no command, and one that is not a key at all.
        self.feinput(ws, screen, new_id(), data="nobody\n")
        ws.send_json({"type": "feinput", "ck": "not-a-key",
                      "remote": {"ownerid": "", "remoteid": self.host.remote_id, "name": ""},
                      "inputdata64": b64("x")})
        self.assertTrue(self.host.wait_log("[error] sending command input:"), self._log_tail())
        self.feinput(ws, screen, line_id, data="y" * 1001)
        self.assertTrue(self.host.wait_log("input data size too large, len=1001 (max=1000)"), self._log_tail())
        # 1000 bytes are the most one message may carry.
        self.feinput(ws, screen, line_id, data="z" * 999 + "\n")
        s.read_to_end()
        self.assertIn(b"len:999", s.output())

    def test_state_carries_from_one_command_to_the_next(self):
        screen = self.new_screen("state")
        ws = self.watcher(screen)
        steps = [
            ("cd /tmp", None),
            ("pwd", b"/tmp\r\n"),
            ("export E2E_CARRIED=value-42", None),
            ("echo $E2E_CARRIED; pwd", b"value-42\r\n/tmp\r\n"),
        ]
        lines = {}
        for cmd, want in steps:
            self.typed(cmd, screen)
            s = CommandStream(ws, cmd).read_to_end()
            self.assertEqual(s.done["exitcode"], 0, cmd)
            lines[cmd] = s.line["lineid"]
            if want is not None:
                self.assertEqual(s.output(), want, cmd)
        # The returned-state diff of the cd names the new folder; a command that returned no
        # state has none.
        a = self.api.call("GET", "/api/rtnstate?screenid=%s&lineid=%s" % (screen, lines["cd /tmp"]))
        self.assertEqual(a.status, 200)
        self.assertIn(b"/tmp", a.body)
        a = self.api.call("GET", "/api/rtnstate?screenid=%s&lineid=%s" % (screen, lines["pwd"]))
        self.assertEqual((a.status, a.body), (200, b""))


class HttpAbuseTest(HostCase):
    def raw(self, data, read_timeout=LIMIT):
        """Sends data on a new connection; gives everything the server wrote until it closed."""
        sock = socket.create_connection(("127.0.0.1", self.host.api_port), timeout=read_timeout)
        try:
            sock.sendall(data)
            out = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return out
                out += chunk
        finally:
            sock.close()

    def assert_alive(self):
        a = self.api.call("GET", "/api/get-client-data")
        self.assertEqual(a.status, 200)
        self.assertTrue(a.json()["success"])
        return a

    def test_hostile_bodies_get_the_failure_envelope(self):
        cases = [
            ("empty", b"", "error decoding json: EOF"),
            ("deeply nested", b"[" * 200000 + b"]" * 200000, "error decoding json: "),
            ("deeply nested object", b'{"a":' * 100000 + b"1" + b"}" * 100000, "error decoding json: "),
            ("truncated", b'{"type":"fecmd","metacmd":"ev', "error decoding json: "),
            ("args not a list", b'{"type":"fecmd","metacmd":"eval","args":5}', "error decoding json: "),
            ("uicontext a string", b'{"type":"fecmd","metacmd":"eval","args":["ls"],"uicontext":"x"}',
             "error decoding json: "),
            ("not utf-8", b'{"type":"fecmd","metacmd":"\xff\xfe"}', None),
        ]
        for name, body, want in cases:
            with self.subTest(case=name):
                a = self.api.call("POST", "/api/run-command", body)
                self.assertEqual(a.status, 200)
                env = a.json()
                self.assertEqual(list(env), ["error"], env)
                if want:
                    self.assertTrue(env["error"].startswith(want), env)
        for path in ("/api/set-winsize", "/api/log-active-state"):
            with self.subTest(route=path):
                a = self.api.call("POST", path, b'{"width":"wide"}' if "winsize" in path else b'{"fg":"yes"}')
                self.assertEqual(list(a.json()), ["error"], a.body)
                self.assertTrue(a.json()["error"].startswith("error decoding json: "), a.body)
        self.assert_alive()

    def test_headers_over_the_bound_are_refused(self):
        big = b"X-Filler: " + b"a" * 70000 + b"\r\n"
        out = self.raw(b"GET /api/get-client-data HTTP/1.1\r\nHost: x\r\n" + big + b"\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.1 431"), out[:200])
        self.assert_alive()

    def test_idle_and_slow_clients_are_cut_off_and_hold_nothing_up(self):
        # A crowd of connections that never finish their request: each is cut off by the 5-second
        # read deadline (a request begun is told 408, a silent peer only closed), and a real
        # request meanwhile is answered at once.
        idle = [socket.create_connection(("127.0.0.1", self.host.api_port), timeout=LIMIT) for _ in range(100)]
        try:
            for i, sock in enumerate(idle):
                if i % 2:
                    sock.sendall(b"GET /api/get-client-data HTTP/1.1\r\nHost: x\r\n")  # never ends
            t0 = time.monotonic()
            self.assertLess(self.assert_alive().seconds, 4.0)
            for i, sock in enumerate(idle):
                out = self.read_to_end(sock)
                if i % 2:
                    self.assertTrue(out.startswith(b"HTTP/1.1 408 "), out[:200])
                else:
                    self.assertEqual(out, b"")
            waited = time.monotonic() - t0
            self.assertGreater(waited, 3.0)
        finally:
            for sock in idle:
                sock.close()
        # A body that stops short of its declared length is cut off the same way; nothing runs.
        screen = self.new_screen("short")
        body = b'{"type":"fecmd","metacmd":"eval","args":["echo x"]}'
        out = self.raw(b"POST /api/run-command HTTP/1.1\r\nHost: x\r\nX-AuthKey: " + self.host.authkey.encode() +
                       b"\r\nContent-Length: 1000\r\n\r\n" + body)
        self.assertTrue(out.startswith(b"HTTP/1.1 408 "), out[:200])
        lines = self.api.call("GET", "/api/get-screen-lines?screenid=" + screen).json()["data"]
        self.assertFalse(lines.get("lines"))

    @staticmethod
    def read_to_end(sock):
        """Everything the server writes on sock until it closes it; a reset fails the test."""
        out = b""
        while True:
            chunk = sock.recv(65536)  # ConnectionResetError on a reset
            if not chunk:
                return out
            out += chunk

    def test_keyed_requests_over_the_bound_are_each_answered(self):
        # More keyed requests than the listener serves at once (256), their bodies still on the
        # way: the ones over the bound are told 503 with Retry-After right away, none is reset,
        # and the held ones are served once their bodies arrive.
        n, served = 320, 256
        body = b'{"fg":false,"active":false,"open":false}'
        head = ("POST /api/log-active-state HTTP/1.1\r\nHost: x\r\nX-AuthKey: %s\r\nContent-Length: %d\r\n\r\n"
                % (self.host.authkey, len(body))).encode()
        socks = []
        try:
            for _ in range(n):
                sock = socket.create_connection(("127.0.0.1", self.host.api_port), timeout=LIMIT)
                socks.append(sock)
                sock.sendall(head + body[:10])
            answered = {}
            deadline = time.monotonic() + LIMIT
            while len(answered) < n - served and time.monotonic() < deadline:
                waiting = [s for s in socks if s not in answered]
                readable, _, _ = select.select(waiting, [], [], 0.1)
                for sock in readable:
                    answered[sock] = self.read_to_end(sock)
            self.assertEqual(len(answered), n - served)
            for out in answered.values():
                self.assertTrue(out.startswith(b"HTTP/1.1 503 "), out[:200])
                self.assertIn(b"\r\nRetry-After: 1\r\n", out)
            held = [s for s in socks if s not in answered]
            for sock in held:
                sock.sendall(body[10:])
            for sock in held:
                out = self.read_to_end(sock)
                self.assertTrue(out.startswith(b"HTTP/1.1 200 "), out[:200])
                self.assertTrue(out.endswith(b'{"data":true,"success":true}'), out[-200:])
        finally:
            for sock in socks:
                sock.close()
        self.assert_alive()

    def test_malformed_framing_is_answered_400(self):
        head = b"POST /api/log-active-state HTTP/1.1\r\nHost: x\r\nX-AuthKey: " + self.host.authkey.encode() + b"\r\n"
        cases = [
            ("Content-Length with Transfer-Encoding",
             head + b"Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
            ("two Content-Lengths", head + b"Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"),
            ("a negative length", head + b"Content-Length: -2\r\n\r\n{}"),
            ("a bare LF", head.replace(b"\r\n", b"\n") + b"Content-Length: 2\n\n{}"),
            ("a NUL in a header", head + b"X-Note: a\0b\r\nContent-Length: 2\r\n\r\n{}"),
        ]
        for name, request in cases:
            with self.subTest(case=name):
                out = self.raw(request)
                self.assertTrue(out.startswith(b"HTTP/1.1 400 "), out[:200])
        self.assert_alive()

    def test_a_keyless_flood_leaves_a_small_log(self):
        # Requests without the key, with a wrong one and malformed ones, hundreds of each: each is
        # answered, and the log gets a line per kind and burst, not a line per request.
        kinds = [
            ("[error] http: request without a valid key refused",
             [b"GET /api/get-client-data HTTP/1.1\r\nHost: x\r\n\r\n",
              b"GET /api/get-client-data HTTP/1.1\r\nHost: x\r\nX-AuthKey: wrong\r\n\r\n"]),
            ("[error] http: malformed request refused",
             [b"GET /api/get-client-data HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx"]),
        ]
        before = len(self.host.log_text())
        t0 = time.monotonic()
        for _, requests in kinds:
            for i in range(400):
                out = self.raw(requests[i % len(requests)])
                self.assertRegex(out, rb"^HTTP/1\.1 (500|400) ")
        most = 1 + int((time.monotonic() - t0) / 10)  # a line per burst, one more per 10 s of it
        for line, _ in kinds:
            self.assertTrue(self.host.wait_log(line, timeout=LIMIT), self._log_tail())
        grown = self.host.log_text()[before:]
        for line, _ in kinds:
            n = sum(1 for ln in grown.splitlines() if line in ln)
            self.assertGreaterEqual(n, 1, grown)
            self.assertLessEqual(n, most, grown)
        self.assertLess(len(grown), 1000, grown)


class TimeoutTest(HostCase):
    """The API's time limit is 3 s here (long enough for the unheld requests on a loaded machine),
    and requests that carry X-Test-Hold are held past it."""

    held = True
    HOLD = {"X-Test-Hold": "1"}

    def test_held_handler_is_answered_503_and_its_answer_dropped(self):
        a = self.api.call("GET", "/api/get-client-data", headers=self.HOLD)
        self.assertEqual(a.status, 503)
        self.assertEqual(a.body, b"Timeout")
        self.assertGreaterEqual(a.seconds, 2.9)

        # A typed command held past the limit: the front end gets Timeout, the command still runs.
        screen = self.new_screen("held")
        ws = self.watcher(screen)
        cmd = "echo late-$((2*21))"
        pk = {
            "type": "fecmd", "metacmd": "eval", "args": [cmd], "rawstr": cmd, "interactive": True,
            "uicontext": {"sessionid": self.host.session_id, "screenid": screen,
                          "remote": {"ownerid": "", "remoteid": self.host.remote_id, "name": ""}},
        }
        a = self.api.call("POST", "/api/run-command", pk, headers=self.HOLD)
        self.assertEqual((a.status, a.body), (503, b"Timeout"))
        s = CommandStream(ws, cmd).read_to_end()
        self.assertEqual(s.output(), b"late-42\r\n")


class LateWriteTest(HostCase):
    """The API's time limit is 3 s in the held host: an upload that outlasts it goes on to the end
    on a task of the server, and the shutdown cuts one that still goes on."""

    held = True

    def upload(self, screen, line_id, path, data, usetemp):
        boundary = "tarnE2eBoundary" + uuid.uuid4().hex
        params = json.dumps({"screenid": screen, "lineid": line_id, "path": path, "usetemp": usetemp})
        head = ('--%s\r\nContent-Disposition: form-data; name="params"\r\n\r\n%s\r\n'
                '--%s\r\nContent-Disposition: form-data; name="data"; filename="blob"\r\n'
                'Content-Type: application/octet-stream\r\n\r\n') % (boundary, params, boundary)
        body = head.encode() + data + ("\r\n--%s--\r\n" % boundary).encode()
        return self.api.call("POST", "/api/write-file", body,
                             headers={"Content-Type": "multipart/form-data; boundary=" + boundary})

    def test_upload_outlasting_the_limit_completes_and_the_shutdown_cuts_one(self):
        screen = self.new_screen("late")
        ws = self.watcher(screen)
        self.typed("true", screen)
        line_id = CommandStream(ws, "true").read_to_end().line["lineid"]
        folder = tempfile.mkdtemp(prefix="tarn-e2e-late-")
        self.addCleanup(shutil.rmtree, folder, True)

        # Eight MB take more than five seconds at the pace (a 16 KiB piece every 10 ms).
        data = os.urandom(8 * 1024 * 1024)
        target = os.path.join(folder, "late.bin")
        with open(target, "wb") as f:
            f.write(b"old content")
        a = self.upload(screen, line_id, target, data, False)
        self.assertEqual((a.status, a.body), (503, b"Timeout"))
        written = 'write-file "%s": %d bytes written after its request ended' % (target, len(data))
        self.assertTrue(self.host.wait_log(written, timeout=LIMIT), self._log_tail())
        with open(target, "rb") as f:
            self.assertTrue(f.read() == data)

        # Sixteen MB would take ten seconds: the shutdown cuts the write instead, tells the agent
        # (which drops its temporary file, so the old content stays) and says so, before the
        # agents go.
        kept = os.path.join(folder, "kept.bin")
        with open(kept, "wb") as f:
            f.write(b"old content")
        size = 16 * 1024 * 1024
        a = self.upload(screen, line_id, kept, os.urandom(size), True)
        self.assertEqual((a.status, a.body), (503, b"Timeout"))
        self.assertTrue(self.host.wait_log('write-file "%s": the request ended after ' % kept), self._log_tail())
        t0 = time.monotonic()
        rc = self.host.stop()
        self.assertEqual(rc, 0, self._log_tail())
        self.assertLess(time.monotonic() - t0, 15.0)
        log = self.host.log_text()
        cut = '[error] write-file "%s" after its request ended: cut by the shutdown after ' % kept
        self.assertIn(cut, log)
        self.assertIn(" of %d bytes\n" % size, log[log.index(cut):])
        self.assertLess(log.index(cut), log.index("[tarn] closing db connection"))
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), b"old content")
        self.assertEqual([n for n in os.listdir(folder) if n.startswith(".kept")], [])


class WsAbuseTest(HostCase):
    def test_foreign_origins_are_refused(self):
        refused = [
            "https://example.com",
            "http://127.0.0.1.example.com",
            "http://localhost.example.com:8091",
            "http://127.0.0.1@example.com",
            "http://example.com/http://127.0.0.1",
            "chrome-extension://abcdef",
            "http://0x7f.0.0.1",
        ]
        allowed = [None, "null", "file://", "http://127.0.0.1:3000", "http://localhost", "https://[::1]:8091"]
        for origin in refused:
            with self.subTest(origin=origin):
                with self.assertRaises(HandshakeError) as cm:
                    WsClient(self.host.ws_port, "?clientid=" + new_id(), origin=origin, timeout=LIMIT)
                self.assertEqual(cm.exception.status, 403)
        for origin in allowed:
            with self.subTest(origin=origin):
                c = self.connect_ws(origin=origin)
                c.close()

    def test_missing_client_id_closes(self):
        c = WsClient(self.host.ws_port, "", timeout=LIMIT)
        self.addCleanup(c.close)
        self.assertTrue(c.wait_closed())

    def test_message_size_limit(self):
        screen = self.new_screen("limit")
        c = self.watcher(screen)
        # A message of exactly 4096 bytes is taken: here a client ping, answered with a pong.
        head = '{"type":"ping","pad":"'
        msg = head + "x" * (4096 - len(head) - 2) + '"}'
        self.assertEqual(len(msg), 4096)
        c.send_text(msg)
        self.assertEqual(c.recv_json()["type"], "pong")
        c.send_text(msg[:-2] + 'x"}')
        self.assertTrue(c.wait_closed())

        # The limit counts the whole message, not each of its frames.
        c = self.watcher(screen)
        c.send_frame(0x1, '{"type":"ping","pad":"' + "x" * 3000, fin=False)
        c.send_frame(0x0, "x" * 3000 + '"}', fin=True)
        self.assertTrue(c.wait_closed())

    def test_messages_that_are_not_json_objects_close(self):
        for bad in ["[1,2,3]", '[{"type":"ping"}]', "not json", '"text"', "42", "true"]:
            with self.subTest(message=bad):
                c = self.connect_ws()
                c.send_text(bad)
                self.assertTrue(c.wait_closed())
        # An object of an unknown or misplaced type is only logged; the connection goes on.
        c = self.connect_ws()
        c.send_json(self.watch_msg(self.host.screen_id, connect=False))
        c.send_json({"type": "fecmd", "metacmd": "eval", "args": ["echo nope"]})
        c.send_json({"type": "ping"})
        self.assertEqual(c.recv_json()["type"], "pong")
        self.assertTrue(self.host.wait_log("got ws bad message: fecmd"), self._log_tail())

    def test_wrong_key_stops_updates_until_the_right_key(self):
        screen = self.new_screen("wrongkey")
        a = self.watcher(screen)
        b = self.watcher(screen)  # a second client, to know when a command has ended
        n_refused = self.host.log_count("invalid watchscreen, invalid authkey")
        a.send_json(self.watch_msg(screen, key=self.host.authkey.upper()))
        self.assertTrue(self.host.wait_log("invalid watchscreen, invalid authkey", n_refused + 1), self._log_tail())
        self.typed("echo unseen", screen)
        CommandStream(b, "echo unseen").read_to_end()
        # Nothing of it reached a: the connect of the refused request was not answered either.
        a.send_json({"type": "ping"})
        self.assertEqual(a.recv_json()["type"], "pong")

        a.send_json(self.watch_msg(screen, connect=False))
        a.send_json({"type": "ping"})
        self.assertEqual(a.recv_json()["type"], "pong")
        self.typed("echo seen", screen)
        s = CommandStream(a, "echo seen").read_to_end()
        self.assertEqual(s.output(), b"seen\r\n")

    def test_a_client_that_stops_reading_holds_up_no_one(self):
        screen = self.new_screen("stalled")
        stalled = WsClient(self.host.ws_port, "?clientid=" + new_id(), timeout=LIMIT)
        self.addCleanup(stalled.close)
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.assertEqual(stalled.recv_json(), {"type": "hello"})
        stalled.send_json(self.watch_msg(screen))  # and never reads again
        live = self.watcher(screen)
        n_cut = self.host.log_count("WritePump")
        cmd = "head -c 30000000 /dev/zero"
        t0 = time.monotonic()
        self.typed(cmd, screen)
        s = CommandStream(live, cmd)
        s.read_line()
        while s.done is None:
            s._take(live.recv_json())
        self.assertLess(time.monotonic() - t0, LIMIT)
        a = self.api.call("GET", "/api/ptyout?screenid=%s&lineid=%s" % (screen, s.line["lineid"]))
        self.assertEqual(int(a.headers["x-ptydataoffset"]) + len(a.body), 30000000)
        # The stalled client is cut off by the write deadline.
        self.assertTrue(self.host.wait_log("WritePump", n_cut + 1), self._log_tail())

    def test_unauthenticated_reconnect_cannot_evict_or_type(self):
        screen = self.new_screen("evict")
        cid = new_id()
        a = self.watcher(screen, client_id=cid)
        cmd = 'read -r x; echo "got:$x"'
        self.typed(cmd, screen)
        s = CommandStream(a, cmd)
        line_id = s.read_line()

        # Another connection naming the same client id, without the key, then with a wrong one:
        # its input is refused, and its fifth refused message closes it (a policy violation), so
        # all of them have been read by then.
        b = self.connect_ws(client_id=cid)
        self.feinput(b, screen, line_id, data="from-intruder\n")
        b.send_json(self.watch_msg(screen, key="0" * 36))
        for _ in range(3):
            self.feinput(b, screen, line_id, data="from-intruder\n")
        self.assertTrue(b.wait_closed())
        self.assertEqual(b.close_code, 1008)

        # The first connection is still current and authenticated: its input gets through, and it
        # sees the command to its end.
        self.feinput(a, screen, line_id, data="from-owner\n")
        s.read_to_end()
        self.assertEqual(s.output(), b"from-owner\r\ngot:from-owner\r\n")

        # A connection that first sends a wrong key and then the right one takes over, and the old
        # one is closed.
        c = self.connect_ws(client_id=cid)
        c.send_json(self.watch_msg(screen, key="0" * 36))
        c.send_json({"type": "ping"})
        self.assertEqual(c.recv_json()["type"], "pong")
        c.send_json(self.watch_msg(screen))
        self.assertTrue(c.recv_json().get("connect"))
        self.assertTrue(a.wait_closed())
        self.typed("echo to-c", screen)
        self.assertEqual(CommandStream(c, "echo to-c").read_to_end().output(), b"to-c\r\n")

    def test_remoteinput_needs_authentication(self):
        # Refused before the key; the fifth refusal closes the connection (a policy violation).
        c = self.connect_ws()
        for _ in range(5):
            c.send_json({"type": "remoteinput", "remoteid": self.host.remote_id, "inputdata64": b64("x")})
        self.assertTrue(c.wait_closed())
        self.assertEqual(c.close_code, 1008)
        c = self.connect_ws()
        c.send_json(self.watch_msg(self.host.screen_id, connect=False))
        c.send_json({"type": "remoteinput", "remoteid": "", "inputdata64": b64("x")})
        self.assertTrue(self.host.wait_log("invalid remoteinput packet, remoteid is not set"), self._log_tail())


class RemoteInputTest(HostCase):
    def test_remoteinput_goes_to_the_remote(self):
        c = self.connect_ws()
        c.send_json(self.watch_msg(self.host.screen_id, connect=False))
        # A remote of no connection, and input that is not Base64: refused where the input is
        # written, off the read loop, and logged.
        n = self.host.log_count("[error] processing remote input:")
        c.send_json({"type": "remoteinput", "remoteid": new_id(), "inputdata64": b64("x")})
        c.send_json({"type": "remoteinput", "remoteid": self.host.remote_id, "inputdata64": "%%%"})
        self.assertTrue(self.host.wait_log("[error] processing remote input:", n + 2), self._log_tail())
        log = self.host.log_text()
        self.assertIn("[error] processing remote input: remote not found", log)
        self.assertIn("[error] processing remote input: cannot decode base64", log)
        self.assertEqual(self.host.log_count("got ws bad message: remoteinput"), 0)

        # Keystrokes for the remote's console reach its terminal, which echoes them into the
        # console output that the remote-pty route serves; pieces of one remote stay in order.
        word = "typed-" + new_id()[:8]
        for ch in word:
            c.send_json({"type": "remoteinput", "remoteid": self.host.remote_id, "inputdata64": b64(ch)})
        deadline = time.monotonic() + LIMIT
        body = b""
        while time.monotonic() < deadline:
            a = self.api.call("GET", "/api/remote-pty?remoteid=" + self.host.remote_id)
            self.assertEqual(a.status, 200)
            body = a.body
            if word.encode() in body:
                break
            time.sleep(0.1)
        self.assertIn(word.encode(), body, self._log_tail())
        self.assertEqual(self.host.log_count("[error] processing remote input:"), n + 2, self._log_tail())


class ManyClientsTest(HostCase):
    CLIENTS = 50

    def test_fifty_watchers_each_see_every_update_in_order(self):
        screen = self.new_screen("many")
        clients = [self.watcher(screen) for _ in range(self.CLIENTS)]
        n = 300
        cmd = 'for i in $(seq 1 %d); do echo "n$i"; sleep 0.005; done' % n
        streams = [CommandStream(c, cmd) for c in clients]
        errors = []

        def read(s):
            try:
                s.read_to_end()
            except (Closed, socket.timeout, OSError, ValueError) as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=read, args=(s,)) for s in streams]
        for t in threads:
            t.start()
        self.typed(cmd, screen)
        for t in threads:
            t.join(LIMIT * 2)
        self.assertEqual(errors, [])
        want = pty_lines("".join("n%d\n" % i for i in range(1, n + 1)))
        first = streams[0]
        for i, s in enumerate(streams):
            with self.subTest(client=i):
                self.assertIsNotNone(s.done)
                self.assertEqual(s.order[0], "line")
                self.assertEqual(s.order[-1], "done")
                self.assertTrue(s.contiguous())
                self.assertEqual(s.output(), want)
                # Every client got the same updates, cut the same way.
                self.assertEqual([p for p, _ in s.chunks], [p for p, _ in first.chunks])
        self.assertFalse(self.host.log_count("dropped update on updatebus"), self._log_tail())


def main():
    global SERVER_PROGRAM, HELD_PROGRAM, APP_PATH, NETNS_ERROR
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    SERVER_PROGRAM, HELD_PROGRAM, APP_PATH = sys.argv[1:4]
    # Before any thread starts, so every thread and process of the run is inside.
    NETNS_ERROR = enter_own_net_namespace()
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)


if __name__ == "__main__":
    main()
