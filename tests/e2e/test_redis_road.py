"""Redis commands through the page in the real executable: many calls in flight at once each get their own
answer; a server that stops answering leaves the page's other commands answering, and the application
still quits cleanly with that call in flight (its reply awaited on the GTK loop)."""

import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase

CALLS = 100

# Every call started before any is awaited; answers [value or "error: ..."] in the order of the calls.
_ALL_AT_ONCE = """
const [calls, done] = arguments;
Promise.all(calls.map(([name, args]) => window.velorn.invoke(name, args).then(
    (v) => v, (e) => "error: " + JSON.stringify(e)))).then(done);
"""


class SilentServer:
    """Accepts connections on loopback, reads what comes and answers only PING."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = b""
        self.got_set = threading.Event()
        self.conns = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            for _ in range(data.count(b"PING")):
                conn.sendall(b"+PONG\r\n")
            self.received += data
            if b"SET" in self.received:
                self.got_set.set()

    def close(self):
        self.listener.close()
        for c in self.conns:
            c.close()


@unittest.skipUnless(shutil.which("redis-server"), "no redis-server here")
class RedisRoad(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="velorn-e2e-redis-")
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        cls.port = probe.getsockname()[1]
        probe.close()
        cls.redis = subprocess.Popen(["redis-server", "--bind", "127.0.0.1", "--port", str(cls.port), "--save", "",
                                      "--appendonly", "no", "--dir", cls.folder.name], stdout=subprocess.PIPE,
                                     text=True)
        for line in cls.redis.stdout:
            if "Ready to accept connections" in line:
                break
        else:
            raise RuntimeError("redis-server did not start")
        threading.Thread(target=cls.redis.stdout.read, daemon=True).start()  # drains the rest
        cls.silent = SilentServer()
        cls.app = Instance("redis", service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.app.invoke("redis_connect", {"sessionId": "r", "host": "127.0.0.1", "port": cls.port})

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()  # the application quits (cleanly) first, a call to the silent server in flight
        finally:
            cls.silent.close()
            cls.redis.terminate()
            cls.redis.wait()
            cls.folder.cleanup()

    def all_at_once(self, calls):
        self.app.set_script_limit(60)
        return self.app.script_async(_ALL_AT_ONCE, calls)

    def test_calls_in_flight_together_each_get_their_own_answer(self):
        sets = [["redis_set", {"sessionId": "r", "key": f"k{i}", "value": f"v{i}"}] for i in range(CALLS)]
        self.assertEqual(self.all_at_once(sets), [None] * CALLS)
        mixed = []
        for i in range(CALLS):
            mixed.append(["redis_get", {"sessionId": "r", "key": f"k{i}"}])
            mixed.append(["redis_command", {"sessionId": "r", "args": ["ECHO", f"e{i}"]}])
            mixed.append(["app_platform", {}])
        answers = self.all_at_once(mixed)
        platform = self.app.invoke("app_platform")
        for i in range(CALLS):
            self.assertEqual(answers[3 * i], {"keyType": "string", "ttl": -1, "value": f"v{i}"})
            self.assertEqual(answers[3 * i + 1], f"e{i}")
            self.assertEqual(answers[3 * i + 2], platform)

    def test_a_server_that_never_answers_leaves_the_page_answering(self):
        self.app.invoke("redis_connect", {"sessionId": "quiet", "host": "127.0.0.1", "port": self.silent.port})
        for _ in range(3):  # answered: the replies that follow are awaited on the GTK loop
            self.assertEqual(self.app.invoke("redis_command", {"sessionId": "quiet", "args": ["PING"]}), "PONG")
        key = self.app.start_call("redis_set", {"sessionId": "quiet", "key": "k", "value": "v"})
        self.assertTrue(self.silent.got_set.wait(20), "the request never reached the server")
        for _ in range(20):
            self.app.invoke("app_platform", timeout=5)
        self.assertEqual(self.app.invoke("redis_command", {"sessionId": "r", "args": ["ECHO", "still"]}, timeout=5),
                         "still")
        self.assertFalse(self.app.script("return !!(window.__e2eCalls[arguments[0]] || {}).done;", key))


if __name__ == "__main__":
    unittest.main()
