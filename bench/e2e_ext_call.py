"""A bridge call from an extension frame beside a plain command of the main window's page, in one
session of the real executable driven through WebKitWebDriver: CALLS calls of the bridge method `info`
awaited one after another inside the frame (frame -> shell page -> `ext_call` -> back), and CALLS calls
of `app_platform` awaited one after another by the shell page itself. `hop_ms`: a frame call the shell page
answers itself (`ui.setDirty`), the part of the frame's call the native side never sees. Each figure is the mean per call, the median over ROUNDS batches.

Writes Google Benchmark JSON (names "e2e_ext_call:ours" and "e2e_ext_call:ref:command") for
bench/report.py.
    /usr/bin/python3 -B bench/e2e_ext_call.py [--out FILE]
"""

import argparse
import json
import statistics
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e import Instance, Unavailable  # noqa: E402
from figures import entry, with_service, write  # noqa: E402

CALLS = 300
ROUNDS = 7
EXT_ID = "acme.bench-call"
TOKEN = "tok-bench-call"
MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Bench", "apiVersion": 1, "description": {"tr": "Ölçüm"},
    "storeCategory": "productivity", "icon": "icon.svg", "entry": {"ui": "index.html"},
    "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
}
# The frame times its own calls when the shell page asks.
APP_JS = """
window.addEventListener("message", async (e) => {
  if (!e.data) return;
  if (e.data.type !== "bench-calls") return;
  const t0 = performance.now();
  // "ui.setDirty" the shell page answers itself: the hop without the native side.
  if (e.data.hop) for (let i = 0; i < e.data.n; i++) await velorn.call("ui.setDirty", { dirty: false });
  else for (let i = 0; i < e.data.n; i++) await velorn.call("info");
  window.parent.postMessage({ type: "bench-called", ms: (performance.now() - t0) / e.data.n }, "*");
});
window.parent.postMessage({ type: "bench-ready" }, "*");
"""
INDEX = '<!doctype html><html><body><p>bench</p><script src="app.js"></script></body></html>'

OPEN = """
const done = arguments[arguments.length - 1];
window.addEventListener("message", function seen(e) {
  if (!e.data || e.data.type !== "bench-ready") return;
  window.removeEventListener("message", seen);
  done(true);
});
velornExt.open(document.body, arguments[0]).then((f) => { window.__benchFrame = f; }, (e) => done(String(e)));
"""
FRAME_CALLS = """
const done = arguments[arguments.length - 1];
window.addEventListener("message", function seen(e) {
  if (!e.data || e.data.type !== "bench-called") return;
  window.removeEventListener("message", seen);
  done(e.data.ms);
});
window.__benchFrame.contentWindow.postMessage({ type: "bench-calls", n: arguments[0], hop: arguments[1] }, "*");
"""
COMMANDS = """
const [n, done] = [arguments[0], arguments[arguments.length - 1]];
(async () => {
  const t0 = performance.now();
  for (let i = 0; i < n; i++) await velorn.invoke("app_platform");
  done((performance.now() - t0) / n);
})();
"""


def measure(service, display):
    key = service.control("GET", "/__test/ext/key")
    inst = Instance("bench-call", service=service, display=display,
                    env={"VELORN_EXT_SIGNING_KEY_ID": key["keyId"], "VELORN_EXT_SIGNING_KEY": key["publicKey"]})
    try:
        inst.start()
        service.add_users({"token": TOKEN, "userId": 72})
        service.control("POST", "/__test/ext/packages", {
            "id": EXT_ID, "version": "1.0.0",
            "files": {"velorn.json": json.dumps(MANIFEST), "icon.svg": "<svg/>", "index.html": INDEX,
                      "app.js": APP_JS}})
        service.control("POST", "/__test/ext/state", {"installs": [{"id": EXT_ID, "version": "1.0.0"}],
                                                       "blocklist": {"items": []}})
        inst.invoke("ext_session", {"token": TOKEN, "api": service.base_url, "userId": 72})
        inst.invoke("ext_refresh")
        inst.driver.set_script_timeout(120)
        opened = inst.driver.execute_async_script(OPEN, EXT_ID)
        if opened is not True:
            raise Unavailable(f"the frame did not open: {opened}")
        frame, command, hop = [], [], []
        for round_ in range(ROUNDS + 1):
            f = inst.driver.execute_async_script(FRAME_CALLS, CALLS, False)
            c = inst.driver.execute_async_script(COMMANDS, CALLS)
            h = inst.driver.execute_async_script(FRAME_CALLS, CALLS, True)
            if round_:  # the first is a warm-up
                frame.append(f)
                command.append(c)
                hop.append(h)
        return statistics.median(frame), statistics.median(command), statistics.median(hop)
    finally:
        inst.stop()
        inst.cleanup()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    measured = with_service("e2e_ext_call", measure)
    if measured is None:
        return 0
    frame, command, hop = measured
    print(f"e2e_ext_call: frame call {frame:.3f} ms, command {command:.3f} ms, hop {hop:.3f} ms, "
          f"ratio {frame / command:.2f}", file=sys.stderr)
    return write([entry("e2e_ext_call:ours", frame, hop_ms=hop), entry("e2e_ext_call:ref:command", command)],
                 args.out)


if __name__ == "__main__":
    sys.exit(main())
