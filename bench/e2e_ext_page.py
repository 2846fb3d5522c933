"""Load of an extension page with a 2 MB script through the content protocol until the page announced
itself (`vl:ready`, confirmed by the back end), beside the same files served by `python3 -m
http.server` (with Cache-Control: no-store, so no load reuses the browser cache) on loopback to a frame of WebKit's MiniBrowser started the same way (through
WebKitWebDriver, its window given the application's window size), until the page's last script ran.

Writes Google Benchmark JSON (names "e2e_ext_page:ours" and "e2e_ext_page:ref:MiniBrowser") for
bench/report.py; each figure is the median of LOADS loads in one session. `max_gap_ms`: the longest
wait for a command's answer while a page loads (the application's GTK main loop answers them; the
goal is no stall over 50 ms), the median over LOADS loads; that wait also holds the shell page's web
process, which runs the frame's 2 MB script. `loop_gap_ms`: the GTK main loop's own longest late turn
during a timed load (bench/support/loop_watch.c preloaded, where a C compiler and GLib's headers are
found), the median and `loop_gap_max_ms` the largest over LOADS loads.
    /usr/bin/python3 -B bench/e2e_ext_page.py [--rounds N] [--out FILE]
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e import Instance, Unavailable  # noqa: E402
from figures import MINIBROWSER, entry, missing_minibrowser, with_service, write  # noqa: E402

LOADS = 10
EXT_ID = "acme.bench-page"
TOKEN = "tok-bench-page"
MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Bench", "apiVersion": 1, "description": {"tr": "Ölçüm"},
    "storeCategory": "productivity", "icon": "icon.svg", "entry": {"ui": "index.html"},
    "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
}
# 2 MB of script that the engine must parse and run.
BIG_JS = "window.__big = [" + ",".join(f'"{i:08d}-' + "x" * 40 + '"' for i in range(40_000)) + "];\n"
INDEX = ('<!doctype html><html><body><p>bench</p><script src="big.js"></script>'
         '<script src="done.js"></script></body></html>')
DONE_JS = 'window.parent.postMessage({ type: "bench-done", n: window.__big.length }, "*");\n'

# In the shell page: a new frame each time, timed until the back end confirmed its announcement.
OURS_LOAD = """
const done = arguments[arguments.length - 1];
document.querySelectorAll("iframe").forEach((f) => f.remove());
const t0 = performance.now();
velornExt.open(document.body, arguments[0]).then((f) => {
  const check = () => { if (f.dataset.ready) { done([f.dataset.ready, performance.now() - t0]); return true; } return false; };
  if (!check()) new MutationObserver(check).observe(f, { attributes: true });
}, (e) => done(["error " + e, 0]));
"""
# The same load while the shell page calls a command back to back: each call is answered on the GTK
# thread of the application, so the longest gap between answers bounds a stall of its main loop.
OURS_GAP = """
const done = arguments[arguments.length - 1];
document.querySelectorAll("iframe").forEach((f) => f.remove());
let stop = false, gap = 0, last = performance.now();
(async () => {
  while (!stop) {
    await velorn.invoke("app_platform");
    const now = performance.now();
    gap = Math.max(gap, now - last);
    last = now;
  }
})();
velornExt.open(document.body, arguments[0]).then((f) => {
  const check = () => { if (f.dataset.ready) { stop = true; done(gap); return true; } return false; };
  if (!check()) new MutationObserver(check).observe(f, { attributes: true });
}, (e) => { stop = true; done(-1); });
"""
REF_LOAD = """
const done = arguments[arguments.length - 1];
document.querySelectorAll("iframe").forEach((f) => f.remove());
const t0 = performance.now();
const f = document.createElement("iframe");
window.addEventListener("message", function once(e) {
  if (!e.data || e.data.type !== "bench-done") return;
  window.removeEventListener("message", once);
  done(["1", performance.now() - t0]);
});
f.src = arguments[0] + "?" + Math.random();
document.body.appendChild(f);
"""


def loop_watch(folder):
    """The late-turn recorder built into `folder`, or None without a compiler or GLib's headers."""
    lib = Path(folder, "loop_watch.so")
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "glib-2.0"], capture_output=True, text=True,
                               check=True).stdout.split()
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(lib),
                        str(Path(__file__).resolve().parent / "support" / "loop_watch.c"), *flags], check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return lib


def late_turns(path, windows):
    """The longest late turn of the main loop in each (start, end) window of CLOCK_MONOTONIC ns."""
    turns = []
    if path.exists():
        turns = [[int(v) for v in line.split()][:2] for line in path.read_text().splitlines() if line]
    return [max([late for (t, late) in turns if start <= t <= end] or [0]) / 1e6 for (start, end) in windows]


def signing_env(service):
    """The environment that makes the application trust the stand-in's extension signatures."""
    key = service.control("GET", "/__test/ext/key")
    return {"VELORN_EXT_SIGNING_KEY_ID": key["keyId"], "VELORN_EXT_SIGNING_KEY": key["publicKey"]}


def start_with_page(service, inst):
    """Starts `inst` (made with signing_env) with the bench extension installed and a session open."""
    inst.start()
    service.add_users({"token": TOKEN, "userId": 71})
    service.control("POST", "/__test/ext/packages", {
        "id": EXT_ID, "version": "1.0.0",
        "files": {"velorn.json": json.dumps(MANIFEST), "icon.svg": "<svg/>", "index.html": INDEX,
                  "big.js": BIG_JS, "done.js": DONE_JS}})
    service.control("POST", "/__test/ext/state", {"installs": [{"id": EXT_ID, "version": "1.0.0"}],
                                                   "blocklist": {"items": []}})
    inst.invoke("ext_session", {"token": TOKEN, "api": service.base_url, "userId": 71})
    inst.invoke("ext_refresh")
    inst.driver.set_script_timeout(60)


def measure_ours(service, display, watch_lib):
    env = signing_env(service)
    watch = Path(watch_lib.parent, "late-turns.txt") if watch_lib else None
    if watch:
        watch.unlink(missing_ok=True)
        env.update({"LD_PRELOAD": str(watch_lib), "VELORN_LOOP_WATCH": str(watch)})
    inst = Instance("bench", service=service, display=display, env=env)
    try:
        start_with_page(service, inst)
        times, windows = [], []
        for _ in range(LOADS + 1):
            start = time.monotonic_ns()
            ready, ms = inst.driver.execute_async_script(OURS_LOAD, EXT_ID)
            windows.append((start, time.monotonic_ns()))
            if ready != "1":
                raise Unavailable(f"the page did not announce itself: {ready}")
            times.append(ms)
        gaps = [inst.driver.execute_async_script(OURS_GAP, EXT_ID) for _ in range(LOADS)]
        rect = inst.driver.get_window_rect()
        inst.stop()
        loop = late_turns(watch, windows[1:]) if watch else []
        return statistics.median(times[1:]), statistics.median(gaps), loop, (rect["width"], rect["height"])
    finally:
        inst.cleanup()


# python3 -m http.server, with "Cache-Control: no-store" so that every load fetches the script again, as
# the content protocol serves it.
NO_STORE_SERVER = """
import http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure_ref(display, folder, size):
    """`size`: the application's window, which the reference's window is given too."""
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", "-c", NO_STORE_SERVER, str(port)],
                              cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    inst = Instance("bench-ref", display=display, exe=MINIBROWSER, browser_name="MiniBrowser")
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        inst.start()
        inst.driver.set_window_rect(width=size[0], height=size[1])
        inst.driver.set_script_timeout(60)
        times = []
        for _ in range(LOADS + 1):
            _, ms = inst.driver.execute_async_script(REF_LOAD, f"http://127.0.0.1:{port}/index.html")
            times.append(ms)
        return statistics.median(times[1:])
    finally:
        inst.cleanup()
        server.terminate()
        server.wait()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VELORN_BENCH_ROUNDS", "3")))
    parser.add_argument("--out")
    args = parser.parse_args()
    if missing_minibrowser("e2e_ext_page"):
        return 0
    with tempfile.TemporaryDirectory() as folder:
        watch_lib = loop_watch(folder)
        for name, text in {"index.html": INDEX, "big.js": BIG_JS, "done.js": DONE_JS}.items():
            Path(folder, name).write_text(text)

        def measure(service, display):
            results = []
            for _ in range(args.rounds):
                ours, gap, loop, size = measure_ours(service, display, watch_lib)
                ref = measure_ref(display, folder, size)
                extra = {"loop_gap_ms": statistics.median(loop), "loop_gap_max_ms": max(loop)} if loop else {}
                results += [entry("e2e_ext_page:ours", ours, max_gap_ms=gap, **extra),
                            entry("e2e_ext_page:ref:MiniBrowser", ref)]
            return results

        results = with_service("e2e_ext_page", measure)
    return 0 if results is None else write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
