"""A query's answer through the page in the real executable: one long enough that it is written and
sent in several pieces reaches the page whole and in order."""

import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.testing import E2ECase

ROOT = Path(__file__).resolve().parent.parent.parent
ROWS = 20_000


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

    def test_a_long_answer_reaches_the_page_whole(self):
        e = self.env
        self.app.invoke("db_connect", {"sessionId": "e2e", "dbType": "postgresql", "host": e["VELORN_PG_HOST"],
                                       "port": int(e["VELORN_PG_PORT"]), "database": e["VELORN_PG_DATABASE"],
                                       "username": e["VELORN_PG_USER"], "password": e["VELORN_PG_PASSWORD"],
                                       "sslMode": "disable"})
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
