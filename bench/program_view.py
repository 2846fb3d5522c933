"""A program's interface through the vlprog relay, beside the same server loaded directly in WebKit's
MiniBrowser (both driven as bench/e2e_startup.py drives them):

- program_view_load: from asking for the page to the page's load event (its "/done" request reaching
  the server): a page of 50 assets (1 MB), sent with "no-store"; ours is the program's own view in the
  main window sent to its start page (`program_view_reload`), the reference the same page in a window.
- program_view_download_mib: what four parallel 100 MiB downloads read and dropped by the page add to
  the resident memory of the process that relays them (velorn; MiniBrowser's own process, which only
  passes the network process's data on, as the reference).
- program_view_throughput_mibs: MiB/s of one 100 MiB download the page reads and drops, as the page
  times it (its fetch to the end of the body): through the relay, and WebKit loading the same page
  from the server directly.

Writes Google Benchmark JSON for bench/report.py.
    /usr/bin/python3 -B bench/program_view.py [--rounds N] [--out FILE]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from velorn_e2e import Instance  # noqa: E402
from figures import MINIBROWSER, entry, missing_minibrowser, with_service, write  # noqa: E402
from velorn_e2e.program_ui import image_env, image_script, make_appimage, start_image, stop_image  # noqa: E402

PROG = "acme.web"
PAGES = 5  # loads per round


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    """The program's UI server, run from its installed image as a user would run it."""

    def __init__(self, folder, runtime):
        self.log = folder / "requests.log"
        env = image_env(folder / "tmp", XDG_RUNTIME_DIR=str(runtime))
        self.proc = start_image([str(folder / "fakeprog"), *image_script("fake_ui.py"), "--port-file",
                                      "acme.json", "--handshake", "file", "--log", str(self.log)],
                                     cwd=folder, env=env, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def last(self, prefix):
        try:
            lines = [p for p in self.log.read_text().splitlines() if p.startswith(prefix)]
        except OSError:
            return None
        return lines[-1] if lines else None

    def count(self, prefix):
        try:
            return sum(1 for p in self.log.read_text().splitlines() if p.startswith(prefix))
        except OSError:
            return 0

    def wait(self, prefix, before, timeout=120):
        deadline = time.monotonic() + timeout
        while self.count(prefix) <= before:
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {prefix} within {timeout} s")
            time.sleep(0.002)

    def stop(self):
        stop_image(self.proc)


def install(inst, url_path):
    inst.prepare()
    folder = inst.root / "apps" / PROG
    folder.mkdir(parents=True, exist_ok=True)
    make_appimage(folder / "fakeprog", {"fake_ui.py": ROOT / "tests" / "programs" / "ui" / "fake_ui.py"})
    apps = inst.folder("data") / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / f"{PROG}.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nName=Web\nExec={folder / 'fakeprog'}\nPath={folder}\n")
    programs = inst.data_dir / "programs"
    programs.mkdir(parents=True, exist_ok=True)
    record = {"id": PROG, "version": "1.0", "platform": "linux-appimage", "installedAt": 1,
              "launch": {"os": "linux", "desktopId": f"{PROG}.desktop"},
              "ui": {"endpoint": {"transport": "http", "portFile": "acme.json", "handshake": "file"},
                     "urlPath": url_path}}
    (programs / "installed.json").write_text(json.dumps({"programs": {PROG: record}}))
    (programs / "runtime.json").write_text(json.dumps({"uiOk": [PROG]}))
    run = inst.folder("runtime") / "velorn" / "run"
    run.mkdir(parents=True, exist_ok=True)
    os.chmod(run.parent, 0o700)
    os.chmod(run, 0o700)
    return Server(folder, inst.folder("runtime"))


def throughput(server):
    """MiB/s of the page's own timing of its 100 MiB download."""
    ms = float(server.last("/done-tp").split("ms=", 1)[1])
    return 100 / (ms / 1000)


def measure_ours(service, display, url_path, prefix):
    inst = Instance("bench-prog", service=service, display=display)
    server = install(inst, url_path)
    try:
        inst.start()
        assert inst.invoke("program_open", {"id": PROG}) == "embedded"
        before = server.count(prefix)
        base = rss_kib(inst.pid)
        t = time.monotonic()
        inst.invoke("program_view_bounds", {"id": PROG, "x": 0, "y": 0, "w": 800, "h": 600, "dpr": 1,
                                            "visible": True})
        peak = base
        deadline = time.monotonic() + 300
        while server.count(prefix) <= before:  # the first load builds the view: not counted below
            peak = max(peak, rss_kib(inst.pid))
            assert time.monotonic() < deadline, "the view's page never finished"
            time.sleep(0.02)
        first_ms = (time.monotonic() - t) * 1000
        loads = []
        for _ in range(PAGES if prefix == "/done?" else 0):
            before = server.count(prefix)
            t = time.monotonic()
            inst.invoke("program_view_reload", {"id": PROG})
            server.wait(prefix, before)
            loads.append((time.monotonic() - t) * 1000)
        inst.stop()
        if prefix == "/done-tp":
            return throughput(server), 0
        return (sum(loads) / len(loads) if loads else first_ms), (peak - base) / 1024
    finally:
        server.stop()
        inst.cleanup()


def measure_ref(display, url_path, prefix):
    inst = Instance("bench-prog-ref", display=display, exe=MINIBROWSER, browser_name="MiniBrowser")
    server = install(inst, url_path)
    try:
        inst.start()
        url = f"http://127.0.0.1:{server.port}{url_path}"
        times = []
        peak = base = rss_kib(inst.pid)
        for _ in range(PAGES if prefix == "/done?" else 1):
            before = server.count(prefix)
            t = time.monotonic()
            inst.script(f"location.href = {json.dumps(url)}; return 1;")
            deadline = time.monotonic() + 300
            while server.count(prefix) <= before:
                peak = max(peak, rss_kib(inst.pid))
                assert time.monotonic() < deadline, "the page never finished"
                time.sleep(0.002 if prefix == "/done?" else 0.02)
            times.append((time.monotonic() - t) * 1000)
        if prefix == "/done-tp":
            return throughput(server), 0
        return sum(times) / len(times), (peak - base) / 1024
    finally:
        server.stop()
        inst.cleanup()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VELORN_BENCH_ROUNDS", "4")))
    parser.add_argument("--out")
    args = parser.parse_args()
    if missing_minibrowser("program_view"):
        return 0

    def measure(service, display):
        results = []
        for _ in range(args.rounds):
            load, _ = measure_ours(service, display, "/bench.html", "/done?")
            ref_load, _ = measure_ref(display, "/bench.html", "/done?")
            _, grown = measure_ours(service, display, "/download.html", "/done-dl")
            _, ref_grown = measure_ref(display, "/download.html", "/done-dl")
            rate, _ = measure_ours(service, display, "/throughput.html", "/done-tp")
            ref_rate, _ = measure_ref(display, "/throughput.html", "/done-tp")
            results += [entry("program_view_throughput_mibs:ours", 1000 / rate, "ms", bytes_per_second=rate * 1048576),
                        entry("program_view_throughput_mibs:ref:MiniBrowser", 1000 / ref_rate, "ms",
                              bytes_per_second=ref_rate * 1048576)]
            results += [entry("program_view_load:ours", load), entry("program_view_load:ref:MiniBrowser", ref_load),
                        entry("program_view_download_mib:ours", grown, "ms"),
                        entry("program_view_download_mib:ref:MiniBrowser", max(ref_grown, 1.0), "ms")]
        return results

    results = with_service("program_view", measure)
    return 0 if results is None else write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
