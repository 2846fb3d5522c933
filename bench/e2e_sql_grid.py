"""The SQL console's result grid with 100,000 rows, scrolled at the display's frame rate, beside the same
grid's static form in the same run:

- sql_grid_scroll_dropped: frames dropped while the grid is scrolled by 3 rows a frame for 600 frames,
  counted in the page from requestAnimationFrame times against the display's own frame interval
  (measured first on the idle page): an interval of k frame times drops k - 1. `ref:static` scrolls a
  copy of the grid's drawn rows in a plain element of the same size and content, with nothing redrawn.
- sql_grid_scroll_frame: the mean frame time over the same scroll (ms).
- sql_grid_fill: from Run to the last of the 100,000 rows in the grid (ms; reported).

    /usr/bin/python3 -B bench/e2e_sql_grid.py [--rounds N] [--out FILE]
Without a PostgreSQL server it says so and measures nothing.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e import Instance  # noqa: E402
from velorn_e2e.page import Page  # noqa: E402
from figures import entry, missing_tool, with_service, write  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
ROWS = 100_000
FRAMES = 600
STEP = 3 * 26

# Scrolls `el` by `step` pixels a frame for `frames` frames; answers the dropped frames and the mean frame
# time, against the display's interval measured on the idle page first.
_SCROLL = """
const [grid, frames, step, asStatic, done] = arguments;
const times = (n, each) => new Promise((resolve) => {
  const t = [];
  const tick = (now) => { t.push(now); if (each) each(t.length); if (t.length > n) resolve(t); else requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
});
const gaps = (t) => t.slice(1).map((v, i) => v - t[i]);
(async () => {
  const idle = gaps(await times(120)).sort((a, b) => a - b);
  const frame = idle[Math.floor(idle.length / 2)];
  let el = grid;
  if (asStatic) {
    el = grid.cloneNode(true);
    el.removeAttribute("role");
    grid.parentElement.append(el);
    grid.hidden = true;
  }
  el.scrollTop = 0;
  const t = await times(frames, () => { el.scrollTop += step; });
  if (asStatic) { el.remove(); grid.hidden = false; }
  const g = gaps(t);
  const dropped = g.reduce((s, d) => s + Math.max(0, Math.round(d / frame) - 1), 0);
  done({ frame, dropped, mean: g.reduce((a, b) => a + b, 0) / g.length });
})().catch((e) => done({ error: String(e) }));
"""


def env_of(folder: str) -> dict:
    return dict(line.split("=", 1) for line in Path(folder, "env").read_text().split("\n") if "=" in line)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VELORN_BENCH_ROUNDS", "3")))
    parser.add_argument("--out")
    args = parser.parse_args()
    if missing_tool("e2e_sql_grid", ["psql"]):
        return 0
    folder = tempfile.TemporaryDirectory(prefix="velorn-bench-sql-")
    pg = str(Path(folder.name, "pg"))
    subprocess.run([str(ROOT / "scripts/servers/postgres"), "start", pg], check=True, stdout=subprocess.DEVNULL)

    def measure(service, display):
        e = env_of(pg)
        inst = Instance("bench-sql", service=service, display=display, keyring=True)
        results = []
        try:
            inst.start()
            inst.set_script_limit(120)
            page = Page(inst)
            page.go("Geliştirici araçları")
            page.click("tab", "PostgreSQL")
            panel = page.wait("region", "PostgreSQL")
            form = page.wait("form", "Bağlantı", within=panel)
            for label, text in (("Sunucu", e["VELORN_PG_HOST"]), ("Veritabanı", e["VELORN_PG_DATABASE"]),
                                ("Kullanıcı", e["VELORN_PG_USER"]), ("Parola", e["VELORN_PG_PASSWORD"])):
                page.type("textbox", label, text, within=form)
            page.type("spinbutton", "Kapı", e["VELORN_PG_PORT"], within=form)
            page.click("radio", "Kapalı", within=form)
            page.click("button", "Bağlan", within=form)
            page.wait("status", within=form, text="Bağlı:")
            editor = page.wait("region", "Sorgu", within=panel)
            page.type("textbox", "Sorgu", f"SELECT g AS id, md5(g::text) AS hash, g * 1.5 AS n, now() AS at, "
                                          f"NULL AS nothing FROM generate_series(1, {ROWS}) g", within=editor)
            for _ in range(args.rounds):
                start = time.monotonic()
                page.click("button", "Çalıştır", within=editor)
                page.wait("status", within=editor, text=f"{ROWS} satır ·", timeout=120)
                results.append(entry("sql_grid_fill:ours", (time.monotonic() - start) * 1000))
                grid = page.wait("grid", "Sonuç", within=panel)
                for static in (False, True):
                    r = inst.driver.execute_async_script(_SCROLL, grid, FRAMES, STEP, static)
                    if "error" in r:
                        raise RuntimeError(r["error"])
                    side = "ref:static" if static else "ours"
                    results.append(entry(f"sql_grid_scroll_dropped:{side}", r["dropped"], unit="frames",
                                         display_frame_ms=r["frame"]))
                    results.append(entry(f"sql_grid_scroll_frame:{side}", r["mean"]))
            inst.stop()
        finally:
            inst.cleanup()
        return results

    try:
        results = with_service("e2e_sql_grid", measure)
    finally:
        subprocess.run([str(ROOT / "scripts/servers/postgres"), "stop", pg], check=False, stdout=subprocess.DEVNULL)
        folder.cleanup()
    return 0 if results is None else write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
