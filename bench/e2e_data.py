"""SQL rows and Redis commands through the page: the real executable driven through WebKitWebDriver, each
call timed inside the page (from `velorn.invoke` to its answer), so the driver's own road is not in it.

- e2e_sql_rows_postgres: `db_query` answering 100,000 rows, beside `psql -X -A -t -c` writing the same
  rows. Counters: peak_MB (velorn's peak resident memory during the call above its level before it) and
  answer_MB (the answer's JSON text).
- e2e_redis_set, e2e_redis_get: one command, averaged over a batch awaited one at a time, beside the bare
  round trip of a command through the page (`redis_close` of a session that does not exist: it goes to
  a runtime worker and back to the GTK thread, and does nothing there) plus the
  Redis round trips the command needs from a plain socket: one for redis_set, two for redis_get (TYPE
  and TTL together, then the read for the type, which depends on the first answer).
- e2e_call_async: that bare round trip beside a command answered on the GTK thread (`app_platform`):
  what the road through the runtime costs.

Writes Google Benchmark JSON for bench/report.py.
    /usr/bin/python3 -B bench/e2e_data.py [--rounds N] [--out FILE]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e import Instance  # noqa: E402
from figures import entry, missing_tool, with_service, write  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
ROWS = 100_000
BATCH = 200
FILL = ("DROP TABLE IF EXISTS bench_rows; CREATE TABLE bench_rows (id int PRIMARY KEY, name text, amount "
        "numeric(12,2), created timestamp, flag boolean); INSERT INTO bench_rows SELECT g, 'name-' || g, g / 100.0, "
        "timestamp '2024-01-01' + g * interval '1 second', g % 2 = 0 FROM generate_series(1, 100000) g")
QUERY = "SELECT * FROM bench_rows"

# One call timed in the page; answers [ms, length of the answer's JSON text].
_TIMED = """
const [name, args, done] = arguments;
const t = performance.now();
window.velorn.invoke(name, args).then((v) => {
  const ms = performance.now() - t;
  done([ms, JSON.stringify(v).length]);
}, (e) => done(["error", String(e)]));
"""
# A batch of calls one after another; answers the mean ms a call.
_BATCH = """
const [name, args, n, done] = arguments;
(async () => {
  const t = performance.now();
  for (let i = 0; i < n; i++) await window.velorn.invoke(name, args);
  done((performance.now() - t) / n);
})().catch((e) => done("error " + String(e)));
"""


def kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"{field} missing")


def run_async(inst, script, *args):
    inst.set_script_limit(120)
    value = inst.driver.execute_async_script(script, *args)
    if isinstance(value, str) or (isinstance(value, list) and value[0] == "error"):
        raise RuntimeError(f"page call failed: {value}")
    return value


class Postgres:
    def __init__(self, folder):
        self.folder = folder
        subprocess.run([str(ROOT / "scripts/servers/postgres"), "start", folder], check=True)
        self.env = dict(line.split("=", 1) for line in Path(folder, "env").read_text().split("\n") if "=" in line)
        self.psql(FILL)

    def psql(self, sql):
        e = self.env
        started = time.monotonic()
        subprocess.run(["psql", "-X", "-A", "-t", "-q", "-h", e["VELORN_PG_HOST"], "-p", e["VELORN_PG_PORT"], "-U",
                        e["VELORN_PG_USER"], "-d", e["VELORN_PG_DATABASE"], "-c", sql], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, PGPASSWORD=e["VELORN_PG_PASSWORD"]))
        return (time.monotonic() - started) * 1000

    def connect_args(self):
        e = self.env
        return {"sessionId": "bench", "dbType": "postgresql", "host": e["VELORN_PG_HOST"],
                "port": int(e["VELORN_PG_PORT"]), "database": e["VELORN_PG_DATABASE"],
                "username": e["VELORN_PG_USER"], "password": e["VELORN_PG_PASSWORD"], "sslMode": "disable"}

    def stop(self):
        subprocess.run([str(ROOT / "scripts/servers/postgres"), "stop", self.folder], check=False)


class Redis:
    def __init__(self, folder):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.process = subprocess.Popen(["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--save", "",
                                         "--appendonly", "no", "--dir", folder], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", self.port))
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise
                time.sleep(0.02)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def round_trip_ms(self, n=BATCH):
        """A SET's round trip from a plain socket, the mean over n."""
        request = b"*3\r\n$3\r\nSET\r\n$5\r\nbench\r\n$5\r\nvalue\r\n"
        started = time.monotonic()
        for _ in range(n):
            self.sock.sendall(request)
            if self.sock.recv(64) != b"+OK\r\n":
                raise RuntimeError("unexpected reply")
        return (time.monotonic() - started) * 1000 / n

    def stop(self):
        self.sock.close()
        self.process.terminate()
        self.process.wait()


def measure(service, display, pg, redis, rounds):
    inst = Instance("bench", service=service, display=display)
    results = []
    try:
        inst.start()
        inst.invoke("db_connect", pg.connect_args())
        inst.invoke("redis_connect", {"sessionId": "bench", "host": "127.0.0.1", "port": redis.port})
        set_args = {"sessionId": "bench", "key": "bench", "value": "value"}
        get_args = {"sessionId": "bench", "key": "bench"}
        for _ in range(rounds + 1):  # the first round warms up; bench/report.py drops it
            before = kib(inst.pid, "VmRSS")
            Path(f"/proc/{inst.pid}/clear_refs").write_text("5")  # the peak starts again from now
            ms, length = run_async(inst, _TIMED, "db_query", {"sessionId": "bench", "sql": QUERY})
            peak = (kib(inst.pid, "VmHWM") - before) / 1024
            results += [entry("e2e_sql_rows_postgres:ours", ms, peak_MB=peak, answer_MB=length / 1e6),
                        entry("e2e_sql_rows_postgres:ref:psql", pg.psql(QUERY))]
            sync = run_async(inst, _BATCH, "app_platform", {}, BATCH)
            bare = run_async(inst, _BATCH, "redis_close", {"sessionId": "absent"}, BATCH)
            one = redis.round_trip_ms()
            results += [entry("e2e_redis_set:ours", run_async(inst, _BATCH, "redis_set", set_args, BATCH)),
                        entry("e2e_redis_set:ref:bare+1", bare + one),
                        entry("e2e_redis_get:ours", run_async(inst, _BATCH, "redis_get", get_args, BATCH)),
                        entry("e2e_redis_get:ref:bare+2", bare + 2 * one),
                        entry("e2e_call_async:ours", bare),
                        entry("e2e_call_async:ref:sync", sync)]
        inst.stop()
        return results
    finally:
        inst.cleanup()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VELORN_BENCH_ROUNDS", "5")))
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    if missing_tool("e2e_data", ["psql", "redis-server"]) or not shutil.which("pg_ctl") and not list(
            Path("/usr/lib/postgresql").glob("*/bin/pg_ctl")):
        return 0
    with tempfile.TemporaryDirectory(prefix="velorn-bench-data-") as folder:
        pg = Postgres(str(Path(folder, "pg")))
        redis = Redis(folder)
        try:
            results = with_service("e2e_data", lambda s, d: measure(s, d, pg, redis, args.rounds))
        finally:
            redis.stop()
            pg.stop()
    return 0 if results is None else write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
