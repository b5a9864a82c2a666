"""The end-to-end tests' side of the test host (tests/e2e/apihost.cpp) and of the local HTTP API.

Host starts the host program, reads its start line (ports, auth key, ids) and keeps its log,
which is where the server says what it did with a refused message. Api is a client of the local
HTTP API on the standard library's http.client, nothing of ours.
"""

import base64
import http.client
import json
import subprocess
import threading
import time


class Host:
    def __init__(self, program, held_limit_ms=1000, start_timeout=120.0):
        self.proc = subprocess.Popen(
            [program, str(held_limit_ms)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._log = []
        self._log_cv = threading.Condition()
        self._log_thread = threading.Thread(target=self._read_log, daemon=True)
        self._log_thread.start()
        line = self._read_start_line(start_timeout)
        info = json.loads(line)
        self.api_port = info["api"]
        self.ws_port = info["ws"]
        self.held_api_port = info["heldapi"]
        self.authkey = info["authkey"]
        self.session_id = info["sessionid"]
        self.screen_id = info["screenid"]
        self.remote_id = info["remoteid"]
        self.home = info["home"]

    def _read_start_line(self, timeout):
        out = {}

        def read():
            out["line"] = self.proc.stdout.readline()

        t = threading.Thread(target=read, daemon=True)
        t.start()
        t.join(timeout)
        line = out.get("line", b"")
        if not line:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("test host did not start:\n" + self.log_text())
        return line

    def _read_log(self):
        for raw in self.proc.stderr:
            with self._log_cv:
                self._log.append(raw.decode("utf-8", "replace"))
                self._log_cv.notify_all()

    def log_text(self):
        with self._log_cv:
            return "".join(self._log)

    def log_count(self, text):
        with self._log_cv:
            return sum(1 for line in self._log if text in line)

    def wait_log(self, text, count=1, timeout=60.0):
        """Waits until text has appeared in count log lines; False on timeout."""
        deadline = time.monotonic() + timeout
        with self._log_cv:
            while sum(1 for line in self._log if text in line) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._log_cv.wait(left)
            return True

    def stop(self, timeout=120.0):
        """Ends the host through its standard input; gives its exit status."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("test host did not stop")
        self._log_thread.join(10)
        return rc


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
