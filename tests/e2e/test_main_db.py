"""The developer tools' database consoles as a person uses them: a PostgreSQL console that connects,
streams a 100,000-row answer into a grid that keeps only the rows in view, walks it by keyboard, shows
a server error beside Run with the typed text kept, and cancels a running statement on the server;
its tables listed, one opened with its columns and its rows a page at a time, its rows changed, deleted
and added by their primary key, schemas, a database and tables created and dropped after asking, a script of several statements; a
MySQL console on MariaDB with NULL apart from an empty text; a Redis console whose replies are drawn
by type and whose FLUSHDB asks first, and its key browser: pages of names from SCAN with their types and
times to live, a key's value by its type, and a delete that asks first; a new text key added with a
time to live, its text saved and its time to live changed and taken away."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from selenium.webdriver.common.keys import Keys

from velorn_e2e import Instance, processes
from velorn_e2e.processes import held_port, wait_port
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase

ROOT = Path(__file__).resolve().parent.parent.parent
ROWS = 100_000
# The longest name PostgreSQL keeps (63 bytes).
LONG_TABLE = "uzun" * 15 + "son"
SLOW = ("SELECT g AS i, repeat('x', 220) AS s, pg_sleep(0.0002) AS p "
        "FROM generate_series(1, 1000000) g")

# The grid's rows in the page and its announced row count.
_GRID = """
const [grid] = arguments;
return { rows: grid.querySelectorAll('[role="row"]').length, count: Number(grid.getAttribute("aria-rowcount")),
         text: grid.textContent.length };
"""

# The status's text once it differs from `before` (the page redraws it as the next page comes).
_STATUS_CHANGES = """
const [el, before, done] = arguments;
const now = () => el.textContent.replace(/\\s+/g, " ").trim();
if (now() !== before) { done(now()); return; }
const seen = new MutationObserver(() => { if (now() !== before) { seen.disconnect(); clearTimeout(t); done(now()); } });
seen.observe(el, { childList: true, characterData: true, subtree: true });
const t = setTimeout(() => { seen.disconnect(); done(now()); }, 25000);
"""


def env_of(folder: str) -> dict:
    return dict(line.split("=", 1) for line in Path(folder, "env").read_text().split("\n") if "=" in line)


def pg_present():
    return (shutil.which("pg_ctl") or list(Path("/usr/lib/postgresql").glob("*/bin/pg_ctl"))) and shutil.which("psql")


class MainDb(E2ECase):
    @classmethod
    def start_instances(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="velorn-e2e-main-db-")
        cls.servers = []
        cls.pg = cls.maria = None
        if pg_present():
            cls.pg = str(Path(cls.folder.name, "pg"))
            subprocess.run([str(ROOT / "scripts/servers/postgres"), "start", cls.pg], check=True, stdout=subprocess.DEVNULL)
            cls.servers.append(("postgres", cls.pg))
        if shutil.which("mariadbd") or shutil.which("mysqld"):
            cls.maria = str(Path(cls.folder.name, "maria"))
            subprocess.run([str(ROOT / "scripts/servers/mariadb"), "start", cls.maria], check=True, stdout=subprocess.DEVNULL)
            cls.servers.append(("mariadb", cls.maria))
        cls.redis = None
        if shutil.which("redis-server"):
            # Held until the server listens on it (it binds with SO_REUSEADDR beside the holder).
            with held_port() as port:
                cls.redis_port = port
                cls.redis = subprocess.Popen(["redis-server", "--bind", "127.0.0.1", "--port", str(port), "--save", "",
                                              "--appendonly", "no", "--dir", cls.folder.name], stdout=subprocess.PIPE,
                                             text=True)
                if not wait_port(port, 30, alive=lambda: cls.redis.poll() is None):
                    raise RuntimeError(f"redis-server did not listen on 127.0.0.1:{port}")
            threading.Thread(target=cls.redis.stdout.read, daemon=True).start()
        cls.app = Instance("maindb", service=cls.service, display=cls.display, keyring=True)
        cls.instances.append(cls.app)
        cls.app.start()
        cls.page = Page(cls.app)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            for script, folder in cls.servers:
                subprocess.run([str(ROOT / "scripts/servers" / script), "stop", folder], check=False, stdout=subprocess.DEVNULL)
            if cls.redis:
                cls.redis.terminate()
                cls.redis.wait()
            cls.folder.cleanup()

    def tool(self, name: str):
        self.page.go("Geliştirici araçları")
        self.page.click("tab", name)
        return self.page.wait("region", name)

    def connect_sql(self, tool: str, host: str, port: str, database: str, user: str, password: str):
        panel = self.tool(tool)
        form = self.page.wait("form", "Bağlantı", within=panel)
        if self.page.find_all("status", within=form):
            return panel
        for label, text in (("Sunucu", host), ("Veritabanı", database), ("Kullanıcı", user), ("Parola", password)):
            self.page.type("textbox", label, text, within=form)
        self.page.type("spinbutton", "Kapı", port, within=form)
        self.page.click("radio", "Kapalı", within=form)
        self.page.click("button", "Bağlan", within=form)
        self.page.wait("status", within=form, text="Bağlı:")
        return panel

    def pg_panel(self):
        if not self.pg:
            self.skipTest("no PostgreSQL server here")
        e = env_of(self.pg)
        return self.connect_sql("PostgreSQL", e["VELORN_PG_HOST"], e["VELORN_PG_PORT"], e["VELORN_PG_DATABASE"],
                                e["VELORN_PG_USER"], e["VELORN_PG_PASSWORD"])

    def run_sql(self, panel, sql: str):
        editor = self.page.wait("region", "Sorgu", within=panel)
        self.page.type("textbox", "Sorgu", sql, within=editor)
        self.page.click("button", "Çalıştır", within=editor)
        return editor

    def psql(self, sql: str) -> str:
        e = env_of(self.pg)
        return subprocess.run(["psql", "-X", "-A", "-t", "-q", "-h", e["VELORN_PG_HOST"], "-p", e["VELORN_PG_PORT"], "-U",
                               e["VELORN_PG_USER"], "-d", e["VELORN_PG_DATABASE"], "-c", sql],
                              env={"PGPASSWORD": e["VELORN_PG_PASSWORD"], "PATH": "/usr/bin:/bin"}, check=True,
                              capture_output=True, text=True).stdout.strip()

    def test_a_hundred_thousand_rows_stream_into_a_grid_that_keeps_the_rows_in_view(self):
        panel = self.pg_panel()
        editor = self.run_sql(panel, f"SELECT g AS id, 'ad ' || g AS name, CASE WHEN g % 2 = 0 THEN NULL ELSE '' END AS note "
                                     f"FROM generate_series(1, {ROWS}) g")
        self.page.wait("status", within=editor, text=f"{ROWS} satır ·", timeout=60)
        grid = self.page.wait("grid", "Sonuç", within=panel)
        shape = self.app.script(_GRID, grid)
        self.assertEqual(shape["count"], ROWS + 1)  # the header row too
        self.assertLess(shape["rows"], 60, shape)
        # The keyboard walks it: the first cell, then Ctrl+End to the last row's last column.
        self.page.click(self.page.wait("gridcell", None, within=grid, text="1"))
        self.page.chord(Keys.CONTROL, Keys.END)
        self.page.wait("rowheader", None, within=grid, text=f"{ROWS}")
        self.page.keys(Keys.LEFT)
        last = self.page.wait("gridcell", None, within=grid, text="ad 100000")
        self.page.wait_text(panel, f"Satır {ROWS}, name")
        self.assertIn("cell-active", last.get_attribute("class"))
        # NULL reads apart from an empty text, both in the rows in view.
        kinds = self.app.script("return [...arguments[0].querySelectorAll('.cell-null, .cell-empty')].map((c) => c.className.split(' ')[1] + ':' + c.textContent);", grid)
        self.assertEqual(set(kinds), {"cell-null:NULL", "cell-empty:"})
        self.assertLess(self.app.script(_GRID, grid)["rows"], 60)
        self.page.screenshot("pg-100k-rows")

    def test_a_table_is_picked_from_the_list_and_its_columns_and_rows_read_a_page_at_a_time(self):
        panel = self.pg_panel()
        self.psql('DROP SCHEMA IF EXISTS "şema <b>" CASCADE; CREATE SCHEMA "şema <b>"; '
                  'CREATE TABLE "şema <b>"."kişiler שלום" (id integer PRIMARY KEY, ad text NOT NULL DEFAULT \'adsız\', not_ boolean); '
                  'INSERT INTO "şema <b>"."kişiler שלום" SELECT g, \'<i>ad</i> \' || g, NULL FROM generate_series(1, 450) g; '
                  f'CREATE TABLE "şema <b>"."{LONG_TABLE}" (x int);')
        tables = self.page.wait("region", "Tablolar", within=panel)
        self.page.click("button", "Tabloları listele", within=tables)
        self.page.wait("status", within=tables, text="tablo", timeout=60)
        self.page.wait("button", f"şema <b>.{LONG_TABLE} tablosunu aç", within=tables)
        self.page.click("button", "şema <b>.kişiler שלום tablosunu aç", within=tables)
        table = self.page.wait("region", "Tablo: şema <b>.kişiler שלום", within=tables, timeout=60)
        columns = [[self.page.text(c) for c in r.find_elements("css selector", "td")]
                   for r in table.find_elements("css selector", ".sql-columns tbody tr")]
        self.assertEqual([c[0] for c in columns], ["id", "ad", "not_"])
        self.assertEqual([c[2] for c in columns], ["hayır", "hayır", "evet"])
        self.assertEqual([c[4] for c in columns], ["birincil", "", ""])
        self.assertIn("adsız", columns[1][3])
        self.assertIn("int", columns[0][1])
        # Pages of two hundred rows, the server's total with them; the last page has no next.
        status = self.page.wait("status", within=table, text="Satır 1–200 / 450")
        grid = self.page.wait("grid", "şema <b>.kişiler שלום satırları", within=table)
        self.assertEqual(self.app.script(_GRID, grid)["count"], 201)
        self.page.wait("gridcell", None, within=grid, text="<i>ad</i> 1")
        self.page.click("button", "Sonraki sayfa", within=table)
        self.page.wait_text(status, "Satır 201–400 / 450")
        self.page.click("button", "Sonraki sayfa", within=table)
        self.page.wait_text(status, "Satır 401–450 / 450")
        grid = self.page.wait("grid", "şema <b>.kişiler שלום satırları", within=table)
        self.assertEqual(self.app.script(_GRID, grid)["count"], 51)
        self.page.wait("gridcell", None, within=grid, text="<i>ad</i> 401")
        # Its rows go on counting from the page's first.
        self.page.wait("rowheader", None, within=grid, text="401")
        self.assertEqual(self.page.find("button", "Sonraki sayfa", within=table).get_attribute("aria-disabled"), "true")
        self.page.click("button", "Önceki sayfa", within=table)
        self.page.wait_text(status, "Satır 201–400 / 450")
        self.assertEqual(self.app.script("return arguments[0].querySelectorAll('b, i').length;", tables), 0)
        self.page.screenshot("pg-table")
        # The 63-byte name is cut inside its row in a narrow window, not past the window's side.
        self.assertEqual(self.page.overflows_at(((1280, 720), (1920, 1080), (640, 600))), {})
        # A table gone meanwhile is said beside the list; the list stays.
        self.psql('DROP SCHEMA "şema <b>" CASCADE;')
        self.page.click("button", "Sonraki sayfa", within=table)
        self.page.wait("alert", within=tables, timeout=60)
        self.page.wait("button", "şema <b>.kişiler שלום tablosunu aç", within=tables)

    def test_a_tables_rows_are_changed_deleted_and_added_by_their_key(self):
        panel = self.pg_panel()
        self.psql('DROP TABLE IF EXISTS "satırlar", "anahtarsız"; '
                  'CREATE TABLE "satırlar" (id integer PRIMARY KEY, ad text NOT NULL DEFAULT \'adsız\', n integer); '
                  'INSERT INTO "satırlar" VALUES (1, \'bir\', 10), (2, \'<b>iki</b>\', 20); '
                  'CREATE TABLE "anahtarsız" (x integer); INSERT INTO "anahtarsız" VALUES (1);')
        self.addCleanup(self.psql, 'DROP TABLE IF EXISTS "satırlar", "anahtarsız";')
        tables = self.page.wait("region", "Tablolar", within=panel)
        self.page.click("button", "Tabloları listele", within=tables)
        self.page.click("button", "public.satırlar tablosunu aç", within=tables, timeout=60)
        table = self.page.wait("region", "Tablo: public.satırlar", within=tables, timeout=60)
        # The grid is drawn again each time the rows are read again.
        grid = lambda: self.page.wait("grid", "public.satırlar satırları", within=table)
        tools = self.page.wait("region", "Satır işlemleri", within=table)
        # A cell picked in the grid takes a new value, markup kept as text.
        self.page.click(self.page.wait("gridcell", None, within=grid(), text="bir"))
        edit = self.page.wait("form", "Seçili: satır 1, ad", within=tools)
        self.page.type("textbox", "ad için yeni değer", "birinci <i>x</i>", within=edit)
        self.page.click("button", "Hücreyi kaydet", within=edit)
        self.page.wait("status", within=tools, text="Hücre kaydedildi (1 satır).")
        self.assertEqual(self.psql('SELECT ad FROM "satırlar" WHERE id = 1'), "birinci <i>x</i>")
        self.page.wait("gridcell", None, within=grid(), text="birinci <i>x</i>")
        # Another set to NULL (the server may give the changed row back in another place).
        self.page.click(self.page.wait("gridcell", None, within=grid(), text="20"))
        edit = self.page.wait("form", ", n", exact=False, within=tools)
        self.page.click("checkbox", "NULL yap", within=edit)
        self.page.click("button", "Hücreyi kaydet", within=edit)
        self.page.wait("status", within=tools, text="Hücre kaydedildi (1 satır).")
        self.assertEqual(self.psql('SELECT n IS NULL FROM "satırlar" WHERE id = 2'), "t")
        # Read again, the grid's choice starts over from its first cell, and the form says so: the row
        # to delete is picked anew, and deleted after asking; Escape keeps it.
        self.page.wait("form", "Seçili: satır 1, id", within=tools)
        self.page.click(self.page.wait("gridcell", None, within=grid(), text="<b>iki</b>"))
        edit = self.page.wait("form", ", ad", exact=False, within=tools)
        self.page.click("button", "Satırı sil", within=edit)
        self.page.wait("dialog", "silinsin mi?", exact=False)
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "silinsin mi?", exact=False)
        self.assertEqual(self.psql('SELECT count(*) FROM "satırlar"'), "2")
        self.page.click("button", "Satırı sil", within=edit)
        dialog = self.page.wait("dialog", "silinsin mi?", exact=False)
        self.page.click("button", "Satırı sil", within=dialog)
        self.page.wait("status", within=tools, text="Satır silindi (1 satır).")
        self.assertEqual(self.psql('SELECT id FROM "satırlar" ORDER BY id'), "1")
        # A new row: nothing typed is refused, an empty column takes its default, a key taken is the
        # server's refusal beside the button with what was typed kept.
        add = self.page.wait("form", "Satır ekle", within=tools)
        self.page.click("button", "Satır ekle", within=add)
        self.page.wait_text(self.page.wait("alert", within=add), "En az bir sütuna değer yazın.")
        self.page.type("textbox", "id", "3", within=add)
        self.page.type("textbox", "n", "30", within=add)
        self.page.click("button", "Satır ekle", within=add)
        self.page.wait("status", within=add, text="Satır eklendi (1 satır).")
        self.assertEqual(self.psql('SELECT id, ad, n FROM "satırlar" WHERE id = 3'), "3|adsız|30")
        self.page.wait_text(self.page.wait("status", within=table, text="Satır"), "Satır 1–2 / 2")
        self.page.type("textbox", "id", "3", within=add)
        self.page.click("button", "Satır ekle", within=add)
        alert = self.page.wait("alert", within=add, timeout=60)
        self.assertTrue(self.page.text(alert))
        self.assertEqual(self.page.find("textbox", "id", within=add).get_attribute("value"), "3")
        self.assertEqual(self.app.script("return arguments[0].querySelectorAll('b, i').length;", table), 0)
        self.page.screenshot("pg-rows")
        self.assertEqual(self.page.overflows_at(), {})
        # A table without a primary key says why its rows cannot be changed here.
        self.page.click("button", "public.anahtarsız tablosunu aç", within=tables)
        table = self.page.wait("region", "Tablo: public.anahtarsız", within=tables, timeout=60)
        self.page.wait_text(table, "birincil anahtarı yok")
        self.assertEqual(self.page.find_all("button", "Hücreyi kaydet", within=table), [])

    def test_schemas_a_database_and_a_table_are_created_and_dropped_after_asking(self):
        panel = self.pg_panel()
        self.psql('DROP SCHEMA IF EXISTS "geçici <i>" CASCADE;')
        self.psql("DROP DATABASE IF EXISTS yeni_vt;")
        self.addCleanup(self.psql, 'DROP SCHEMA IF EXISTS "geçici <i>" CASCADE;')
        self.addCleanup(self.psql, "DROP DATABASE IF EXISTS yeni_vt;")
        tables = self.page.wait("region", "Tablolar", within=panel)
        schemas = self.page.wait("region", "Şemalar ve veritabanları", within=tables)
        new_schema = self.page.wait("form", "Şema oluştur", within=schemas)
        self.page.click("button", "Şema oluştur", within=new_schema)
        self.page.wait_text(self.page.wait("alert", within=new_schema), "Bir ad yazın.")
        self.page.type("textbox", "Yeni şemanın adı", "geçici <i>", within=new_schema)
        self.page.click("button", "Şema oluştur", within=new_schema)
        self.page.wait("status", within=new_schema, text="geçici <i> şeması oluşturuldu.")
        self.assertEqual(self.psql("SELECT count(*) FROM information_schema.schemata WHERE schema_name = 'geçici <i>'"), "1")
        new_db = self.page.wait("form", "Veritabanı oluştur", within=schemas)
        self.page.type("textbox", "Yeni veritabanının adı", "yeni_vt", within=new_db)
        self.page.click("button", "Veritabanı oluştur", within=new_db)
        self.page.wait("status", within=new_db, text="yeni_vt veritabanı oluşturuldu.", timeout=60)
        self.assertEqual(self.psql("SELECT count(*) FROM pg_database WHERE datname = 'yeni_vt'"), "1")
        # A table made from its column rows: a row with a name and no type is refused with all kept.
        new_table = self.page.wait("form", "Tablo oluştur", within=tables)
        self.page.type("textbox", "Şema", "geçici <i>", within=new_table)
        self.page.type("textbox", "Tablonun adı", "kişi <b>", within=new_table)
        self.page.type("textbox", "1. sütunun adı", "id", within=new_table)
        self.page.click("checkbox", "1. sütun birincil anahtar", within=new_table)
        self.page.click("button", "Sütun ekle", within=new_table)
        self.page.type("textbox", "2. sütunun adı", "ad", within=new_table)
        self.page.click("button", "Tablo oluştur", within=new_table)
        self.page.wait_text(self.page.wait("alert", within=new_table), "Her sütunun hem adı hem türü olmalı.")
        self.assertEqual(self.page.find("textbox", "2. sütunun adı", within=new_table).get_attribute("value"), "ad")
        self.page.type("textbox", "1. sütunun türü", "integer", within=new_table)
        self.page.type("textbox", "2. sütunun türü", "text", within=new_table)
        self.page.click("checkbox", "2. sütun boş olabilir", within=new_table)
        self.page.type("textbox", "2. sütunun varsayılanı (SQL)", "'adsız'", within=new_table)
        self.page.click("button", "Tablo oluştur", within=new_table)
        self.page.wait("status", within=new_table, text="geçici <i>.kişi <b> tablosu oluşturuldu.", timeout=60)
        self.assertEqual(
            self.psql("SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable || ' ' || coalesce(column_default, '-'), ', ' ORDER BY ordinal_position) "
                      "FROM information_schema.columns WHERE table_schema = 'geçici <i>' AND table_name = 'kişi <b>'"),
            "id integer NO -, ad text NO 'adsız'::text")
        self.page.wait("button", "geçici <i>.kişi <b> tablosunu aç", within=tables, timeout=60)
        # A table dropped after asking; Escape keeps it.
        self.psql('CREATE TABLE "geçici <i>".t1 (x int); CREATE TABLE "geçici <i>".t2 (x int);')
        self.page.click("button", "Tabloları listele", within=tables)
        self.page.click("button", "geçici <i>.t1 tablosunu aç", within=tables, timeout=60)
        table = self.page.wait("region", "Tablo: geçici <i>.t1", within=tables, timeout=60)
        self.page.click("button", "Tabloyu sil", within=table)
        self.page.wait("dialog", "geçici <i>.t1 tablosu silinsin mi?")
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "geçici <i>.t1 tablosu silinsin mi?")
        self.assertEqual(self.psql("SELECT to_regclass('\"geçici <i>\".t1') IS NULL"), "f")
        self.page.click("button", "Tabloyu sil", within=table)
        dialog = self.page.wait("dialog", "geçici <i>.t1 tablosu silinsin mi?")
        self.page.click("button", "Tabloyu sil", within=dialog)
        self.page.wait("status", within=tables, text="geçici <i>.t1 tablosu silindi.")
        self.assertEqual(self.psql("SELECT to_regclass('\"geçici <i>\".t1') IS NULL"), "t")
        self.page.wait_gone("button", "geçici <i>.t1 tablosunu aç", within=tables)
        # The schema still holds a table: dropped without its tables the server refuses, beside the
        # list; with them, it goes.
        self.page.click("button", "Şemaları listele", within=schemas)
        self.page.click("button", "geçici <i> şemasını sil", within=schemas)
        dialog = self.page.wait("dialog", "geçici <i> şeması silinsin mi?")
        self.page.click("button", "Sil", within=dialog)
        self.page.wait("alert", within=schemas, timeout=60)
        self.assertEqual(self.psql("SELECT count(*) FROM information_schema.schemata WHERE schema_name = 'geçici <i>'"), "1")
        self.page.click("button", "geçici <i> şemasını sil", within=schemas)
        dialog = self.page.wait("dialog", "geçici <i> şeması silinsin mi?")
        self.page.click("checkbox", "İçindeki tablolarla birlikte sil (CASCADE)", within=dialog)
        self.page.click("button", "Sil", within=dialog)
        self.page.wait("status", within=schemas, text="geçici <i> şeması silindi.")
        self.assertEqual(self.psql("SELECT count(*) FROM information_schema.schemata WHERE schema_name = 'geçici <i>'"), "0")
        self.page.wait_gone("button", "geçici <i> şemasını sil", within=schemas)
        self.assertEqual(self.app.script("return arguments[0].querySelectorAll('i, b').length;", tables), 0)
        self.page.screenshot("pg-schemas")
        self.assertEqual(self.page.overflows_at(), {})

    def test_a_script_of_several_statements_runs_as_one(self):
        panel = self.pg_panel()
        self.psql("DROP TABLE IF EXISTS betik_t;")
        self.addCleanup(self.psql, "DROP TABLE IF EXISTS betik_t;")
        editor = self.page.wait("region", "Sorgu", within=panel)
        self.page.type("textbox", "Sorgu", "CREATE TABLE betik_t (x int); INSERT INTO betik_t VALUES (1), (2);\n"
                       "UPDATE betik_t SET x = x + 10;", within=editor)
        self.page.click("button", "Betik olarak çalıştır", within=editor)
        # Two rows inserted, the same two updated.
        self.page.wait("status", within=editor, text="Betik çalıştı: 4 satır etkilendi.", timeout=60)
        self.assertEqual(self.psql("SELECT string_agg(x::text, ',' ORDER BY x) FROM betik_t"), "11,12")
        # A statement the server refuses: its message beside the button, the script still typed.
        self.page.type("textbox", "Sorgu", "INSERT INTO betik_t VALUES (3); INSERT INTO yok_t VALUES (1);", within=editor)
        self.page.click("button", "Betik olarak çalıştır", within=editor)
        self.page.wait_text(self.page.wait("alert", within=editor, timeout=60), "yok_t")
        self.assertEqual(self.page.find("textbox", "Sorgu", within=editor).get_attribute("value"),
                         "INSERT INTO betik_t VALUES (3); INSERT INTO yok_t VALUES (1);")
        # Run again, the refusal goes: the console is left as the next case expects it.
        self.page.type("textbox", "Sorgu", "DROP TABLE betik_t;", within=editor)
        self.page.click("button", "Betik olarak çalıştır", within=editor)
        self.page.wait("status", within=editor, text="Betik çalıştı:", timeout=60)
        self.assertEqual(self.page.find_all("alert", within=editor), [])

    def test_a_server_error_shows_beside_run_and_the_query_stays(self):
        panel = self.pg_panel()
        typed = "SELEC 1 FROM <b>nowhere</b>"
        editor = self.run_sql(panel, typed)
        alert = self.page.wait("alert", within=editor)
        self.assertIn("syntax error", self.page.text(alert))
        self.assertEqual(self.page.find("textbox", "Sorgu", within=editor).get_attribute("value"), typed)
        self.assertEqual(self.page.find_all("grid", within=panel), [])
        self.page.screenshot("pg-error")

    def test_cancel_stops_the_statement_on_the_server(self):
        panel = self.pg_panel()
        editor = self.run_sql(panel, SLOW)
        self.page.wait("status", within=editor, text="satır geldi", timeout=30)
        self.page.wait("gridcell", None, within=panel, text="1", timeout=60)
        self.page.click("button", "İptal", within=editor)
        self.page.wait("status", within=editor, text="Sorgu iptal edildi", timeout=30)
        self.assertTrue(self.page.find("button", "Çalıştır", within=editor).is_enabled())
        deadline = time.monotonic() + 20
        while self.psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(0.0002)%' "
                        "AND state = 'active' AND pid <> pg_backend_pid()") != "0":
            self.assertLess(time.monotonic(), deadline, "the statement still runs on the server")
            time.sleep(0.2)
        self.page.screenshot("pg-cancelled")

    def test_cancel_stops_a_statement_that_sent_nothing_yet(self):
        # No row has come: only the console's own stop reaches the server, long before the sleep ends.
        panel = self.pg_panel()
        editor = self.run_sql(panel, "SELECT pg_sleep(40) AS nap")
        deadline = time.monotonic() + 20
        while self.psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(40) AS nap%' "
                        "AND state = 'active' AND pid <> pg_backend_pid()") != "1":
            self.assertLess(time.monotonic(), deadline, "the statement never ran")
            time.sleep(0.2)
        self.page.click("button", "İptal", within=editor)
        self.page.wait("status", within=editor, text="Sorgu iptal edildi", timeout=30)
        deadline = time.monotonic() + 15
        while self.psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(40) AS nap%' "
                        "AND state = 'active' AND pid <> pg_backend_pid()") != "0":
            self.assertLess(time.monotonic(), deadline, "the statement still runs on the server")
            time.sleep(0.2)
        self.assertEqual(self.page.find_all("alert", within=editor), [])
        editor = self.run_sql(panel, "SELECT 7 AS n")
        self.page.wait("gridcell", None, within=panel, text="7", timeout=30)

    def test_run_cancel_and_the_pages_pressed_from_the_keyboard_keep_the_focus(self):
        # A button that cannot be used for a while (Run while its statement runs, Cancel after it, the
        # next page at the last one) keeps the focus of the person who pressed it: they go on from it
        # with Tab, not from the top of the window.
        panel = self.pg_panel()
        has_focus = lambda el: self.app.script("return document.activeElement === arguments[0];", el)
        focus_is = lambda el, what: self.assertTrue(has_focus(el), f"{what}: the focus went to {self.page.name(self.page.focused())!r}")
        editor = self.page.wait("region", "Sorgu", within=panel)
        self.page.type("textbox", "Sorgu", "SELECT pg_sleep(40) AS odak", within=editor)
        run = self.page.tab_to("button", "Çalıştır", within=editor)
        self.page.keys(Keys.ENTER)
        deadline = time.monotonic() + 20
        while self.psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(40) AS odak%' "
                        "AND state = 'active' AND pid <> pg_backend_pid()") != "1":
            self.assertLess(time.monotonic(), deadline, "the statement never ran")
            time.sleep(0.2)
        self.assertEqual(run.get_attribute("aria-disabled"), "true")
        focus_is(run, "Run while its statement runs")
        # Enter again while it runs starts nothing more.
        self.page.keys(Keys.ENTER)
        self.page.keys(Keys.TAB)
        cancel = self.page.find("button", "İptal", within=editor)
        focus_is(cancel, "one Tab from Run")
        self.page.keys(Keys.ENTER)
        self.page.wait("status", within=editor, text="Sorgu iptal edildi", timeout=30)
        self.assertEqual(cancel.get_attribute("aria-disabled"), "true")
        focus_is(cancel, "Cancel once the statement stopped")
        deadline = time.monotonic() + 15
        while self.psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(40) AS odak%' "
                        "AND state = 'active' AND pid <> pg_backend_pid()") != "0":
            self.assertLess(time.monotonic(), deadline, "the statement still runs on the server")
            time.sleep(0.2)
        self.page.chord(Keys.SHIFT, Keys.TAB)
        focus_is(run, "Shift+Tab from Cancel")

        self.psql('DROP TABLE IF EXISTS "odak sayfaları"; CREATE TABLE "odak sayfaları" (id integer PRIMARY KEY); '
                  'INSERT INTO "odak sayfaları" SELECT generate_series(1, 250);')
        tables = self.page.wait("region", "Tablolar", within=panel)
        self.page.click("button", "Tabloları listele", within=tables)
        self.page.click("button", "public.odak sayfaları tablosunu aç", within=tables, timeout=60)
        table = self.page.wait("region", "Tablo: public.odak sayfaları", within=tables, timeout=60)
        status = self.page.wait("status", within=table, text="Satır 1–200 / 250")
        following = self.page.tab_to("button", "Sonraki sayfa", within=table)
        self.page.keys(Keys.ENTER)
        self.page.wait_text(status, "Satır 201–250 / 250")
        focus_is(following, "the next page once it is the last")
        self.assertEqual(following.get_attribute("aria-disabled"), "true")
        self.page.keys(Keys.ENTER)
        self.assertEqual(self.page.text(status), "Satır 201–250 / 250")
        self.page.chord(Keys.SHIFT, Keys.TAB)
        previous = self.page.find("button", "Önceki sayfa", within=table)
        focus_is(previous, "Shift+Tab from the next page")
        self.page.keys(Keys.ENTER)
        self.page.wait_text(status, "Satır 1–200 / 250")
        focus_is(previous, "the previous page once it is the first")
        self.assertIsNone(self.page.focus_problem()[1])
        self.psql('DROP TABLE "odak sayfaları";')

    def test_mysql_console_on_mariadb_shows_null_apart_from_empty(self):
        if not self.maria:
            self.skipTest("no MariaDB server here")
        e = env_of(self.maria)
        panel = self.connect_sql("MySQL", e["VELORN_MYSQL_HOST"], e["VELORN_MYSQL_PLAIN_PORT"], e["VELORN_MYSQL_DATABASE"],
                                 e["VELORN_MYSQL_USER"], e["VELORN_MYSQL_PASSWORD"])
        editor = self.run_sql(panel, "SELECT 1 AS n, NULL AS nothing, '' AS blank, 'שלום <i>x</i>' AS rtl")
        self.page.wait("status", within=editor, text="1 satır ·", timeout=30)
        grid = self.page.wait("grid", "Sonuç", within=panel)
        cells = self.page.find_all("gridcell", within=grid)
        self.assertEqual([c.get_attribute("class").split()[1] for c in cells], ["cell-number", "cell-null", "cell-empty", "cell-text"])
        self.assertEqual([self.page.text(c) for c in cells], ["1", "NULL", "", "שלום <i>x</i>"])
        editor = self.run_sql(panel, "SELECT * FROM no_such_table")
        alert = self.page.wait("alert", within=editor)
        self.assertIn("no_such_table", self.page.text(alert))
        self.page.screenshot("mysql")

    def redis_panel(self):
        """The Redis tool connected to the test's server (once: the tool keeps its session)."""
        if not self.redis:
            self.skipTest("no redis-server here")
        panel = self.tool("Redis")
        form = self.page.wait("form", "Bağlantı", within=panel)
        if not self.page.find_all("status", within=form):
            self.page.type("spinbutton", "Kapı", str(self.redis_port), within=form)
            self.page.click("button", "Bağlan", within=form)
            self.page.wait("status", within=form, text="Bağlı:")
        return panel

    def redis_cli(self, *lines: str) -> list:
        """Sends commands to the test's server straight, one a line; its replies."""
        out = subprocess.run(["redis-cli", "-p", str(self.redis_port)], input="\n".join(lines) + "\n", text=True,
                             capture_output=True, check=True).stdout
        return out.splitlines()

    def test_redis_console_draws_replies_by_type_and_asks_before_flushdb(self):
        panel = self.redis_panel()
        command = self.page.find("textbox", "Komut", within=panel)
        log = self.page.find("log", "Konsol", within=panel)
        lines = [
            ('SET "my key" "<b>x</b> שלום"', '"OK"', "redis-string"),
            ('GET "my key"', '"<b>x</b> שלום"', "redis-string"),
            ("GET absent", "(nil)", "redis-nil"),
            ("rpush l a b", "(integer) 2", "redis-integer"),
            ("NOSUCHCOMMAND", "(error)", "redis-error"),
        ]
        for typed, shown, kind in lines:
            self.page.type(command, typed)
            self.page.keys(Keys.ENTER)
            entry = self.page.wait("listitem", within=log, text=typed)
            self.page.wait_text(entry, shown)
            self.assertTrue(entry.find_elements("css selector", f".{kind}"), (typed, kind))
        # Tab completes a command name; the list reply is numbered.
        self.page.type(command, "lran")
        self.page.keys(Keys.TAB)
        self.assertEqual(command.get_attribute("value"), "LRANGE ")
        self.page.type(command, "LRANGE l 0 -1", clear=True)
        self.page.keys(Keys.ENTER)
        entry = self.page.wait("listitem", within=log, text="LRANGE l 0 -1")
        self.page.wait_text(entry, '2) "b"')
        self.assertEqual([self.page.text(r) for r in entry.find_elements("css selector", ".redis-reply")], ['1) "a"', '2) "b"'])
        # FLUSHDB asks; Escape leaves the keys where they are, the command still typed.
        self.page.type(command, "flushdb")
        self.page.keys(Keys.ENTER)
        self.page.wait("dialog", "FLUSHDB gönderilsin mi?")
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "FLUSHDB gönderilsin mi?")
        self.assertEqual(command.get_attribute("value"), "flushdb")
        self.page.type(command, 'EXISTS "my key"')
        self.page.keys(Keys.ENTER)
        self.page.wait_text(self.page.wait("listitem", within=log, text='EXISTS "my key"'), "(integer) 1")
        self.page.screenshot("redis")

    def test_redis_keys_are_browsed_a_page_at_a_time_and_deleted_after_asking(self):
        if not self.redis or not shutil.which("redis-cli"):
            self.skipTest("no redis-server and redis-cli here")
        self.redis_cli(*[f"SET k:{i:04} v{i}" for i in range(250)], "SET t:soon x EX 7200",
                       'HSET "h:<b>x</b>" alan "<i>bir</i>" "שדה" iki', "ZADD kb:zset 1.5 m 2 n", "RPUSH kb:list a a b")
        panel = self.redis_panel()
        keys = self.page.wait("region", "Anahtarlar", within=panel)
        # A page at a time: more than a hundred names, fewer than all, then the walk's end, each name once.
        self.page.type("textbox", "Desen", "k:*", within=keys)
        self.page.click("button", "Tara", within=keys)
        first = self.page.wait("status", within=keys, text="anahtar gösteriliyor", timeout=30)
        shown = int(self.page.text(first).split()[0])
        self.assertTrue(100 <= shown < 250, shown)
        said, counts = self.page.text(first), [shown]
        for _ in range(10):
            if "tarama bitti" in said:
                break
            self.page.click("button", "Sonraki sayfa", within=keys)
            said = self.page._async(_STATUS_CHANGES, first, said, timeout=30)
            counts.append(int(said.split()[0]))
        self.assertEqual(said, "250 anahtar: tarama bitti")
        self.assertEqual(counts, sorted(counts), "a page took names away")
        self.assertEqual(self.page.find_all("button", "Sonraki sayfa", within=keys), [])
        # A name's row shows its type and time to live.
        self.page.type("textbox", "Desen", "t:*", within=keys)
        self.page.keys(Keys.ENTER)
        self.page.wait("status", within=keys, text="1 anahtar: tarama bitti", timeout=30)
        row = self.app.script("return [...arguments[0].querySelector('.redis-key-row').children].map((c) => c.textContent);", keys)
        self.assertEqual(row[:2], ["t:soon", "string"])
        self.assertIn(row[2], ("2 sa", "1 sa 59 dk"))
        # A hash opens as its fields, markup shown as text; the delete asks and Escape keeps the key.
        self.page.type("textbox", "Desen", "h:*", within=keys)
        self.page.keys(Keys.ENTER)
        self.page.click("button", "h:<b>x</b> anahtarını aç", within=keys, timeout=30)
        value = self.page.wait("region", "h:<b>x</b>", within=keys)
        self.page.wait_text(value, "<i>bir</i>")
        cells = [self.page.text(c) for c in value.find_elements("css selector", "tbody td")]
        self.assertEqual(sorted(zip(cells[::2], cells[1::2])), [("alan", "<i>bir</i>"), ("שדה", "iki")])
        self.assertEqual(self.app.script("return arguments[0].querySelectorAll('b, i').length;", keys), 0)
        self.page.screenshot("redis-keys-hash")
        self.page.click("button", "h:<b>x</b> anahtarını sil", within=value)
        self.page.wait("dialog", "h:<b>x</b> silinsin mi?")
        self.page.keys(Keys.ESCAPE)
        self.page.wait_gone("dialog", "h:<b>x</b> silinsin mi?")
        self.assertEqual(self.redis_cli('EXISTS "h:<b>x</b>"'), ["1"])
        self.page.click("button", "h:<b>x</b> anahtarını sil", within=value)
        dialog = self.page.wait("dialog", "h:<b>x</b> silinsin mi?")
        self.page.click("button", "Sil", within=dialog)
        self.page.wait("status", within=keys, text="h:<b>x</b> silindi.")
        self.assertEqual(self.redis_cli('EXISTS "h:<b>x</b>"'), ["0"])
        self.assertEqual(self.page.find_all("button", "h:<b>x</b> anahtarını aç", within=keys), [])
        # A sorted set shows its scores; a list its places, the same item twice.
        for name, want in (("kb:zset", [["m", "1.5"], ["n", "2"]]), ("kb:list", [["0", "a"], ["1", "a"], ["2", "b"]])):
            self.page.type("textbox", "Desen", name, within=keys)
            self.page.keys(Keys.ENTER)
            self.page.click("button", f"{name} anahtarını aç", within=keys, timeout=30)
            value = self.page.wait("region", name, within=keys)
            rows = [[self.page.text(c) for c in r.find_elements("css selector", "td")] for r in value.find_elements("css selector", "tbody tr")]
            self.assertEqual(rows, want, name)
        self.page.screenshot("redis-keys")

    def test_a_new_key_is_added_its_text_saved_and_its_time_to_live_set_and_taken_away(self):
        if not self.redis or not shutil.which("redis-cli"):
            self.skipTest("no redis-server and redis-cli here")
        name = "n:<i>yeni</i> שלום"
        self.redis_cli(f'DEL "{name}"')
        panel = self.redis_panel()
        keys = self.page.wait("region", "Anahtarlar", within=panel)
        new = self.page.wait("form", "Yeni anahtar", within=keys)
        # A time to live that is not one is refused beside Add, with everything typed kept.
        self.page.type("textbox", "Anahtar adı", name, within=new)
        self.page.type("textbox", "Metin değeri", "ilk <b>değer</b>", within=new)
        for wrong in ("1.5", "0", "iki saat"):
            self.page.type("textbox", "Kalan süre (isteğe bağlı)", wrong, within=new)
            self.page.click("button", "Ekle", within=new)
            self.page.wait_text(self.page.wait("alert", within=new), "Kalan süre en az 1 saniye")
            self.assertEqual(self.redis_cli(f'EXISTS "{name}"'), ["0"], wrong)
        self.assertEqual(self.page.find("textbox", "Anahtar adı", within=new).get_attribute("value"), name)
        self.assertEqual(self.page.find("textbox", "Metin değeri", within=new).get_attribute("value"), "ilk <b>değer</b>")
        self.page.type("textbox", "Kalan süre (isteğe bağlı)", "2sa", within=new)
        self.page.click("button", "Ekle", within=new)
        self.page.wait("status", within=new, text=f"{name} eklendi.")
        self.assertEqual(self.redis_cli(f'GET "{name}"'), ["ilk <b>değer</b>"])
        ttl = int(self.redis_cli(f'TTL "{name}"')[0])
        self.assertTrue(7190 <= ttl <= 7200, ttl)
        self.assertEqual(self.page.find("textbox", "Anahtar adı", within=new).get_attribute("value"), "")
        # The added key is open; the same name again is refused and the server's value stays.
        value = self.page.wait("region", name, within=keys)
        self.page.type("textbox", "Anahtar adı", name, within=new)
        self.page.type("textbox", "Metin değeri", "üzerine yazmasın", within=new)
        self.page.click("button", "Ekle", within=new)
        self.page.wait_text(self.page.wait("alert", within=new), "zaten var")
        self.assertEqual(self.redis_cli(f'GET "{name}"'), ["ilk <b>değer</b>"])
        # Its text saved keeps its time to live.
        self.page.type("textbox", f"{name} değeri", "ikinci ‏değer‏", within=value)
        self.page.click("button", "Değeri kaydet", within=value)
        self.page.wait("status", within=value, text="Değer kaydedildi.")
        self.assertEqual(self.redis_cli(f'GET "{name}"'), ["ikinci ‏değer‏"])
        # Kept, not set anew: no more than it had left when the key was added.
        kept = int(self.redis_cli(f'TTL "{name}"')[0])
        self.assertTrue(7000 < kept <= ttl, (kept, ttl))
        self.page.wait_text(value.find_element("css selector", ".redis-text"), "ikinci")
        # A new time to live, then none: the server's and the page's facts agree each time.
        ttl_form = self.page.wait("form", f"{name} için yeni süre", within=value)
        self.page.type("textbox", f"{name} için yeni süre", "-3", within=ttl_form)
        self.page.click("button", "Süreyi ayarla", within=ttl_form)
        self.page.wait_text(self.page.wait("alert", within=value), "Kalan süre en az 1 saniye")
        refused = int(self.redis_cli(f'TTL "{name}"')[0])
        self.assertTrue(7000 < refused <= kept, (refused, kept))
        self.page.type("textbox", f"{name} için yeni süre", "90", within=ttl_form)
        self.page.click("button", "Süreyi ayarla", within=ttl_form)
        self.page.wait("status", within=value, text="Kalan süre ayarlandı.")
        ttl = int(self.redis_cli(f'TTL "{name}"')[0])
        self.assertTrue(80 <= ttl <= 90, ttl)
        facts = value.find_element("css selector", ".redis-facts")
        self.assertRegex(self.page.text(facts), r"1 dk (2\d|30) sn")
        self.page.screenshot("redis-key-edit")
        self.assertEqual(self.page.overflows_at(), {})
        self.page.click("button", "Süresiz yap", within=ttl_form)
        self.page.wait("status", within=value, text="Anahtar artık süresiz.")
        self.assertEqual(self.redis_cli(f'TTL "{name}"'), ["-1"])
        self.page.wait_text(facts, "süresiz")
        self.assertEqual(self.page.find_all("button", "Süresiz yap", within=value), [])
        self.assertEqual(self.app.script("return arguments[0].querySelectorAll('b, i').length;", keys), 0)

    def test_z_the_session_ending_while_a_statement_runs_stops_it_and_ends_the_application(self):
        # Last: the instance ends here. A statement of ten minutes is left running in the open console,
        # and the desktop session ends (the signal a log-out sends). The application ends at once,
        # cleanly, and the statement no longer runs on the server: it held the exit for as long as it ran.
        panel = self.pg_panel()
        self.run_sql(panel, "SELECT pg_sleep(600) AS kapanis")
        active = ("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(600) AS kapanis%' "
                  "AND state = 'active' AND pid <> pg_backend_pid()")
        deadline = time.monotonic() + 20
        while self.psql(active) != "1":
            self.assertLess(time.monotonic(), deadline, "the statement never ran")
            time.sleep(0.2)
        started = time.monotonic()
        os.kill(self.app.pid, signal.SIGTERM)
        self.assertTrue(processes.wait_gone(self.app.pid, 30), "the application outlived the session's end by 30 s")
        took = time.monotonic() - started
        report = self.app.stop(check=False)
        self.assertTrue(report["clean"], f"{report} after {took:.1f} s; log {self.app.log_file}")
        deadline = time.monotonic() + 15
        while self.psql(active) != "0":
            self.assertLess(time.monotonic(), deadline, "the statement still runs on the server")
            time.sleep(0.2)
