"""A query's answer through the page in the real executable: one long enough that it is written and
sent in several pieces reaches the page whole and in order; one that fails after its first pieces went
out reaches the page as the failure, never as a shorter answer; a page that stops reading ends the query."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase

ROOT = Path(__file__).resolve().parent.parent.parent
ROWS = 20_000
# Rows of about 170 bytes: the 20,000th comes after several pieces of the answer went out. There a row
# waits for an advisory lock the test holds, so the test knows the answer is under way.
HELD = ("SELECT g AS i, repeat('x', 150) || CASE WHEN g = 20000 THEN (SELECT '' FROM pg_advisory_xact_lock(42 + g - g)) "
        "ELSE '' END AS s FROM generate_series(1, {rows}) g")

# Rows of hostile text (newlines, brackets, quotes, backslashes, characters of two to four bytes, a JSON
# column with a raw newline, bytes with NUL), one row longer than a piece; several pieces in all.
HOSTILE = ("SELECT g AS i, CASE g % 6 WHEN 0 THEN E'line\\nbreak\\r\\t' || g WHEN 1 THEN '],[{\"a\":1}],[' || g "
           "WHEN 2 THEN '\"quoted\" \\ \\\\\"' || g WHEN 3 THEN repeat('\u00e9\u20ac\U0001F600', 1 + g % 50) "
           "WHEN 4 THEN E'\\u2028\\u2029' || g END AS s, decode('00ff' || lpad(to_hex(g % 256), 2, '0'), 'hex') AS b, "
           "CASE WHEN g = 7000 THEN repeat('\u00e9\u20ac\U0001F600', 150000) END AS big, g / 7.0 AS n, "
           "E'{\"a\":\\n[1, \"\\\\n\"]}'::json AS j FROM generate_series(1, 20000) g")
# db_query through invoke() and the same call fetched whole: whether JSON.stringify gives the same text for
# both values, the header that announces rows, and a few rows of the whole text parsed.
BOTH_WAYS = """
const [args, done] = arguments;
(async () => {
  const streamed = JSON.stringify(await window.velorn.invoke("db_query", args));
  const r = await fetch("velorn-ipc://localhost/db_query", { method: "POST", body: JSON.stringify(args),
                                                            headers: { "Content-Type": "text/plain;charset=UTF-8" } });
  const whole = JSON.parse(await r.text());
  done({ same: streamed === JSON.stringify(whole), header: r.headers.get("velorn-answer-rows"),
         count: whole.rows.length, sixth: whole.rows[5], big: whole.rows[6999].big.length });
})().catch((e) => done({ error: String(e) }));
"""


def pg_ctl_present():
    return shutil.which("pg_ctl") or list(Path("/usr/lib/postgresql").glob("*/bin/pg_ctl"))


@unittest.skipUnless(pg_ctl_present() and shutil.which("psql"), "no PostgreSQL server here")
class DbRoad(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="velorn-e2e-db-")
        cls.pg = str(Path(cls.folder.name, "pg"))
        subprocess.run([str(ROOT / "scripts/servers/postgres"), "start", cls.pg], check=True,
                       stdout=subprocess.DEVNULL)
        cls.env = dict(line.split("=", 1) for line in Path(cls.pg, "env").read_text().split("\n") if "=" in line)
        cls.app = Instance("db", service=cls.service, display=cls.display)
        cls.instances.append(cls.app)
        cls.app.start()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            subprocess.run([str(ROOT / "scripts/servers/postgres"), "stop", cls.pg], check=False,
                           stdout=subprocess.DEVNULL)
            cls.folder.cleanup()

    def connect(self, session):
        e = self.env
        self.app.invoke("db_connect", {"sessionId": session, "dbType": "postgresql", "host": e["VELORN_PG_HOST"],
                                       "port": int(e["VELORN_PG_PORT"]), "database": e["VELORN_PG_DATABASE"],
                                       "username": e["VELORN_PG_USER"], "password": e["VELORN_PG_PASSWORD"],
                                       "sslMode": "disable"})

    def psql_command(self):
        e = self.env
        return ["psql", "-X", "-A", "-t", "-q", "-h", e["VELORN_PG_HOST"], "-p", e["VELORN_PG_PORT"], "-U",
                e["VELORN_PG_USER"], "-d", e["VELORN_PG_DATABASE"]]

    def psql(self, sql):
        return subprocess.run(self.psql_command() + ["-c", sql], check=True, capture_output=True, text=True,
                              env=dict(os.environ, PGPASSWORD=self.env["VELORN_PG_PASSWORD"])).stdout.strip()

    def hold_lock(self):
        """A session of the test's own holding advisory lock 42 until its input ends."""
        held = subprocess.Popen(self.psql_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, PGPASSWORD=self.env["VELORN_PG_PASSWORD"]))
        self.addCleanup(held.wait)
        self.addCleanup(lambda: held.stdin.closed or held.stdin.close())
        held.stdin.write("BEGIN;\nSELECT pg_advisory_xact_lock(42);\n\\echo held\n")
        held.stdin.flush()
        while held.stdout.readline().strip() != "held":
            self.assertIsNone(held.poll(), "psql ended before it held the lock")
        return held

    def wait_for_sql(self, sql, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not (answer := self.psql(sql)):
            if time.monotonic() > deadline:
                self.fail(f"{what} not within {timeout} s")
            time.sleep(0.05)
        return answer

    def blocked_backend(self):
        """The application's backend once its query waits for the test's lock."""
        return self.wait_for_sql("SELECT pid FROM pg_stat_activity WHERE application_name = 'velorn' AND "
                                 "wait_event_type = 'Lock'", "the query waiting for the lock")

    def assert_session_answers(self, session):
        answer = self.app.invoke("db_query", {"sessionId": session, "sql": "SELECT 7 AS n"})
        self.assertEqual(answer, {"columns": ["n"], "rows": [{"n": 7}], "affected": None, "total": None})

    def test_a_failure_after_the_first_pieces_rejects_as_a_failure_at_once_does(self):
        self.connect("fails")
        # Division by zero at the 20,000th row: after several pieces went out, and at the first row.
        late = self.app.invoke_error("db_query", {"sessionId": "fails", "sql": (
            "SELECT g AS i, repeat('x', 150) AS s, 1 / (20000 - g) AS d FROM generate_series(1, 30000) g")})
        early = self.app.invoke_error("db_query", {"sessionId": "fails", "sql": (
            "SELECT g AS i, repeat('x', 150) AS s, 1 / (20000 - g) AS d FROM generate_series(20000, 30000) g")})
        self.assertEqual(late, "error returned from database: division by zero")
        self.assertEqual(late, early)
        self.assert_session_answers("fails")

    def test_a_connection_lost_mid_answer_rejects(self):
        self.connect("lost")
        held = self.hold_lock()
        call = self.app.start_call("db_query", {"sessionId": "lost", "sql": HELD.format(rows=30_000)})
        self.psql(f"SELECT pg_terminate_backend({self.blocked_backend()})")
        held.stdin.close()
        answer = self.app.wait_call(call)
        self.assertFalse(answer["ok"], "a query cut off mid-answer resolved")
        self.assertIsInstance(answer["error"], str)
        self.assertTrue(answer["error"].startswith("error "), answer["error"])
        self.assert_session_answers("lost")

    def test_a_page_that_stops_reading_ends_the_query(self):
        self.connect("gone")
        held = self.hold_lock()
        # After the lock, rows enough for hundreds of megabytes: only a cancelled query ends soon.
        self.app.start_call("db_query", {"sessionId": "gone", "sql": HELD.format(rows=3_000_000)})
        self.blocked_backend()
        with self.app._lock:
            self.app.driver.refresh()
        held.stdin.close()
        log = Path(self.pg, "server.log")
        deadline = time.monotonic() + 60
        while "canceling statement due to user request" not in log.read_text(errors="replace"):
            if time.monotonic() > deadline:
                self.fail("the query was not cancelled once the page had gone")
            time.sleep(0.05)
        self.assert_session_answers("gone")

    def test_rows_parsed_as_they_come_equal_the_whole_text_parsed(self):
        self.connect("hostile")
        self.app.set_script_limit(60)
        got = self.app.script_async(BOTH_WAYS, {"sessionId": "hostile", "sql": HOSTILE})
        self.assertNotIn("error", got)
        self.assertEqual(got["header"], "rows")  # the answer came in pieces
        self.assertTrue(got["same"], "the value parsed as the rows came differs from the whole text's")
        self.assertEqual(got["count"], 20_000)
        self.assertEqual(got["sixth"], {"i": 6, "s": "line\nbreak\r\t6", "b": "\\x00ff06", "big": None, "n": 6 / 7,
                                        "j": {"a": [1, "\n"]}})
        self.assertEqual(got["big"], 4 * 150_000)  # UTF-16 units

    def test_a_long_answer_reaches_the_page_whole(self):
        self.connect("e2e")
        # About 3.5 MB of JSON; each row's text tells where it belongs.
        sql = (f"SELECT g AS i, repeat(chr(97 + g % 26), 150) || g AS s FROM generate_series(1, {ROWS}) g")
        answer = self.app.invoke("db_query", {"sessionId": "e2e", "sql": sql})
        self.assertEqual(answer["columns"], ["i", "s"])
        self.assertEqual(len(answer["rows"]), ROWS)
        for n, row in enumerate(answer["rows"], 1):
            if row != {"i": n, "s": chr(97 + n % 26) * 150 + str(n)}:
                self.fail(f"row {n}: {row}")
        self.assertIsNone(answer["affected"])
        self.assertIsNone(answer["total"])


if __name__ == "__main__":
    unittest.main()
