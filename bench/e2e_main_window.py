"""The main window's application beside the static page it replaced, started and driven the same way:

- main_window_first_screen: from the process's launch (the driver is started and asked for a session
  once it listens on its inspector port) to the first usable main screen: for ours the sidebar drawn, the account's state known (the sign-in form or the
  signed-in account) and the page's first command answered (`body.dataset.ready`); for the static page
  (an executable built before the application, `--static-exe`) its one command answered.
- main_window_web_rss_<area>: the resident memory of the window's web process after each area of the
  sidebar has been opened once, in order (MB; reported, not compared); `..._static` is the static page's.

Both executables run in the same run on the same display, in turns, the first round warming caches.
    /usr/bin/python3 -B bench/e2e_main_window.py --static-exe PATH [--rounds N] [--out FILE]
Without a static executable (VELORN_STATIC_EXE or --static-exe) it says so and measures nothing.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e import Instance  # noqa: E402
from velorn_e2e.page import Page  # noqa: E402
from figures import entry, with_service, write  # noqa: E402

# Resolves once the page is usable: for ours, the sidebar and the account's state are drawn.
_USABLE = """
const [ours, done] = arguments;
const usable = () => document.body.dataset.ready === "1" &&
  (!ours || (document.querySelector("nav a[aria-current=page]") &&
             document.querySelector(".account-badge:not([data-phase=starting])")));
if (usable()) { done(true); return; }
const o = new MutationObserver(() => { if (usable()) { o.disconnect(); done(true); } });
o.observe(document.documentElement, { subtree: true, childList: true, attributes: true });
"""

AREAS = ["Hesap", "Eşitleme", "Aktarımlar", "Aygıtlar", "Güvenli Alan", "Uzantılar", "Programlar", "Paylaşım",
         "Geliştirici araçları", "Asistan işleri", "Sesli odalar", "Ayarlar"]


def rss_mb(pids) -> float:
    total = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def first_screen(service, display, exe, ours: bool):
    inst = Instance("bench-main" if ours else "bench-static", service=service, display=display, exe=None,
                    keyring=True)
    if exe:
        os.environ["VELORN_EXE"], saved = exe, os.environ.get("VELORN_EXE")
    try:
        inst.start()
        inst.set_script_limit(60)
        inst.driver.execute_async_script(_USABLE, ours)
        ms = (time.monotonic() - inst.launched_at) * 1000
        memory = {}
        if ours:
            page = Page(inst)
            for area in AREAS:
                page.go(area)
                memory[area] = rss_mb(inst._web_pids)
        else:
            memory["static"] = rss_mb(inst._web_pids)
        inst.stop()
        return ms, memory
    finally:
        if exe:
            if saved is None:
                os.environ.pop("VELORN_EXE", None)
            else:
                os.environ["VELORN_EXE"] = saved
        inst.cleanup()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VELORN_BENCH_ROUNDS", "4")))
    parser.add_argument("--static-exe", default=os.environ.get("VELORN_STATIC_EXE"))
    parser.add_argument("--out")
    args = parser.parse_args()
    if not args.static_exe or not os.access(args.static_exe, os.X_OK):
        print("e2e_main_window: skipped: no executable of the static page (--static-exe or VELORN_STATIC_EXE)")
        return 0
    # A copy: the other build may be replaced while this runs.
    held = Path(tempfile.mkdtemp(prefix="velorn-static-"))
    static = held / "velorn"
    shutil.copy2(args.static_exe, static)

    def measure(service, display):
        results = []
        for _ in range(args.rounds):
            ms, memory = first_screen(service, display, None, True)
            ref_ms, ref_memory = first_screen(service, display, str(static), False)
            results += [entry("main_window_first_screen:ours", ms),
                        entry("main_window_first_screen:ref:static-page", ref_ms)]
            for area, mb in memory.items():
                results.append(entry(f"main_window_web_rss_{AREAS.index(area):02}:ours", mb, unit="MB", label=area))
            results.append(entry("main_window_web_rss_static:ref:static-page", ref_memory["static"], unit="MB"))
        return results

    try:
        results = with_service("e2e_main_window", measure)
    finally:
        shutil.rmtree(held, ignore_errors=True)
    return 0 if results is None else write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
