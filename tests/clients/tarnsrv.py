"""The end-to-end tests' side of the server process and of the local HTTP API.

Server starts the built server binary as the desktop front end starts it and keeps its log,
which is where the server says what it did with a refused message. Api is a client of the local
HTTP API on the standard library's http.client, nothing of ours.
"""

import base64
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import uuid

from wsclient import WsClient


class Server:
    """The server binary as the front end starts it: development mode (ports 8090 and 8091), a
    home folder of its own (also its HOME), the application folder with the agent binaries, its
    standard input a pipe held here (closing it stops the server), and a cloud endpoint on
    loopback where nothing listens. Run it in a network namespace of its own (netns.py): the
    ports are fixed.

    Once started it knows what the front end learns: the auth key from the home folder, and from
    the WebSocket's connect update the active session, its screen and the local remote, which it
    waits to see connected."""

    API_PORT = 8090
    WS_PORT = 8091
    CLOUD_ENDPOINT = "https://127.0.0.1:1"

    def __init__(self, program, app_path, start_timeout=120.0):
        self._tmp = tempfile.mkdtemp(prefix="tarn-e2e-")
        self.home = os.path.join(self._tmp, "home")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "ZIDIRARA_HOME": self.home,
            "ZIDIRARA_APP_PATH": app_path,
            "ZIDIRARA_DEV": "1",
            "TCLOUD_ENDPOINT": self.CLOUD_ENDPOINT,
        }
        self.proc = subprocess.Popen(
            [program],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            env=env,
        )
        self._log = []
        self._log_ended = False
        self._log_cv = threading.Condition()
        self._log_thread = threading.Thread(target=self._read_log, daemon=True)
        self._log_thread.start()
        self.api_port = self.API_PORT
        self.ws_port = self.WS_PORT
        try:
            if not self.wait_log("Running main server on 127.0.0.1:%d" % self.API_PORT, timeout=start_timeout):
                raise RuntimeError("the server did not start serving:\n" + self.log_text())
            with open(os.path.join(self.home, "zidirara.authkey")) as f:
                self.authkey = f.read().strip()
            self._learn_ids(start_timeout)
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            self._cleanup()
            raise

    def _learn_ids(self, timeout):
        ws = WsClient(self.WS_PORT, "?clientid=" + str(uuid.uuid4()), timeout=timeout)
        deadline = time.monotonic() + timeout

        def connect_update():
            # The server's keepalive pings are taken here too, so a connect update that never
            # comes fails at the deadline instead of waiting on a live connection for ever.
            ws.send_json({"type": "watchscreen", "sessionid": "", "screenid": "", "authkey": self.authkey,
                          "connect": True})
            while True:
                m = ws.recv_json(keepalive=True)
                if m.get("connect"):
                    return m
                if time.monotonic() > deadline:
                    raise RuntimeError("no connect update on the WebSocket:\n" + self.log_text())

        try:
            if ws.recv_json() != {"type": "hello"}:
                raise RuntimeError("no hello on the WebSocket")
            while True:
                m = connect_update()
                self.session_id = m["activesessionid"]
                session = next(s for s in m["sessions"] if s["sessionid"] == self.session_id)
                self.screen_id = session["activescreenid"]
                local = next(r for r in m["remotes"] if r.get("remotealias") == "local")
                self.remote_id = local["remoteid"]
                if local["status"] == "connected":
                    return
                if time.monotonic() > deadline:
                    raise RuntimeError("the local remote did not connect: %r\n%s" % (local, self.log_text()))
                time.sleep(0.1)
        finally:
            ws.close()

    def _read_log(self):
        for raw in self.proc.stdout:
            with self._log_cv:
                self._log.append(raw.decode("utf-8", "replace"))
                self._log_cv.notify_all()
        with self._log_cv:
            self._log_ended = True
            self._log_cv.notify_all()

    def log_text(self):
        with self._log_cv:
            return "".join(self._log)

    def log_count(self, text):
        with self._log_cv:
            return sum(1 for line in self._log if text in line)

    def wait_log(self, text, count=1, timeout=60.0):
        """Waits until text has appeared in count log lines; False on timeout or once the log
        has ended without them."""
        deadline = time.monotonic() + timeout
        with self._log_cv:
            while sum(1 for line in self._log if text in line) < count:
                left = deadline - time.monotonic()
                if left <= 0 or self._log_ended:
                    return False
                self._log_cv.wait(left)
            return True

    def stop(self, timeout=120.0):
        """Ends the server as the front end does, by closing its standard input; gives its exit
        status."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("the server did not stop:\n" + self.log_text()[-4000:])
        finally:
            self._log_thread.join(10)
            self._cleanup()
        return rc

    def _cleanup(self):
        shutil.rmtree(self._tmp, ignore_errors=True)


class Answer:
    def __init__(self, status, headers, body, seconds):
        self.status = status
        self.headers = headers  # names in lower case
        self.body = body        # bytes
        self.seconds = seconds

    def json(self):
        return json.loads(self.body)

    def text(self):
        return self.body.decode("utf-8", "replace")


class Api:
    def __init__(self, port, authkey, timeout=60.0):
        self.port = port
        self.authkey = authkey
        self.timeout = timeout

    def call(self, method, path, body=None, headers=None, key=True):
        """One request on its own connection. headers replaces the auth header when given with
        key False; key True adds the right key."""
        h = {}
        if key:
            h["X-AuthKey"] = self.authkey
        if headers:
            h.update(headers)
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        elif isinstance(body, str):
            body = body.encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        t0 = time.monotonic()
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            data = r.read()
            return Answer(r.status, {k.lower(): v for k, v in r.getheaders()}, data, time.monotonic() - t0)
        finally:
            conn.close()

    def typed(self, line, session_id, screen_id, remote_id, winsize=(40, 120)):
        """Posts line as the user typed it on the screen; gives the parsed answer."""
        pk = {
            "type": "fecmd",
            "metacmd": "eval",
            "args": [line],
            "rawstr": line,
            "interactive": True,
            "uicontext": {
                "sessionid": session_id,
                "screenid": screen_id,
                "remote": {"ownerid": "", "remoteid": remote_id, "name": ""},
                "winsize": {"rows": winsize[0], "cols": winsize[1]},
            },
        }
        a = self.call("POST", "/api/run-command", pk)
        if a.status != 200:
            raise AssertionError("run-command answered %d: %r" % (a.status, a.body))
        return a.json()


def b64(data):
    if isinstance(data, str):
        data = data.encode()
    return base64.b64encode(data).decode()
