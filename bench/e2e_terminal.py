"""100 MB of terminal output shown: the main window's SSH terminal beside `xterm` on the same display.

- terminal_output_100mb:ours (the page's DOM renderer): from the Enter that runs `cat FILE` in a session of the SSH terminal (the
  OpenSSH server of scripts/servers/sshd on loopback) to the terminal showing the line printed after it.
  The output goes through the session's flow control, so the page parses all of it.
- terminal_output_100mb:ref:xterm: `xterm -e cat FILE` on the same Xvfb, from its start to its exit
  (xterm leaves once cat has ended and it has read and parsed the last byte).

The file is text lines with colour changes, as a build's log or a listing would be. Both run in the same
run, in turns, the first round warming caches.
    /usr/bin/python3 -B bench/e2e_terminal.py [--rounds N] [--mb N] [--out FILE]
"""

import argparse
import os
import pwd
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from selenium.webdriver.common.keys import Keys  # noqa: E402

from velorn_e2e import Instance  # noqa: E402
from velorn_e2e.page import Page  # noqa: E402
from figures import entry, missing_tool, with_service, write  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

# Resolves with the time (performance.now) at which `needle` is first drawn.
_SHOWN = """
const [needle, done] = arguments;
const text = () => [...document.querySelectorAll('.terminal-pane .xterm-rows > div')].some((r) => r.textContent.includes(needle));
if (text()) { done(performance.now()); return; }
const o = new MutationObserver(() => { if (text()) { o.disconnect(); done(performance.now()); } });
o.observe(document.body, { subtree: true, childList: true, characterData: true });
"""


def make_output(path: Path, size: int) -> None:
    line = 0
    with path.open("wb") as f:
        written = 0
        while written < size:
            line += 1
            chunk = (f"\x1b[32m{line:08d}\x1b[0m derleniyor: src/modul_{line % 977}/dosya_{line % 131}.cpp "
                     f"\x1b[1;34m[{line % 100:3d}%]\x1b[0m " + "x" * (line % 40) + "\r\n").encode()
            f.write(chunk)
            written += len(chunk)


def sshd_env(state: str) -> dict:
    subprocess.run([str(ROOT / "scripts/servers/sshd"), "start", state], check=True, stdout=subprocess.DEVNULL)
    env_file = Path(state, "env")
    if not env_file.exists():
        return {}
    return dict(line.split("=", 1) for line in env_file.read_text().split("\n") if "=" in line)


def ours(page: Page, inst: Instance, file: str, marker: int) -> float:
    page.keys(f"cat '{file}'; echo fin-$(({marker}+1))", Keys.ENTER)
    start = inst.script("return performance.now();")
    inst.set_script_limit(600)
    shown = inst.driver.execute_async_script(_SHOWN, f"fin-{marker + 1}")
    return shown - start


def reference(display, file: str) -> float:
    start = time.monotonic()
    subprocess.run(["xterm", "-geometry", "160x45", "-e", "cat", file], env={**os.environ, **display.client_env()},
                   check=True, timeout=600)
    return (time.monotonic() - start) * 1000


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VELORN_BENCH_ROUNDS", "3")))
    parser.add_argument("--mb", type=int, default=100)
    parser.add_argument("--out")
    args = parser.parse_args()
    if missing_tool("e2e_terminal", ["xterm", "xdotool"]):
        return 0
    folder = tempfile.mkdtemp(prefix="velorn-bench-term-")
    os.chmod(folder, 0o755)  # the server reads its files as the account it logs in
    state = str(Path(folder, "sshd"))
    env = sshd_env(state)
    if "VELORN_SSHD_PORT" not in env:
        print("e2e_terminal: skipped: no SSH server (scripts/servers/sshd needs root)", file=sys.stderr)
        return 0
    owner = pwd.getpwnam(env["VELORN_SSHD_USER"])
    data = Path(env["VELORN_SSHD_HOME"]) / "output.txt"
    make_output(data, args.mb * 1024 * 1024)
    os.chown(data, owner.pw_uid, owner.pw_gid)

    def measure(service, display):
        from velorn_e2e.x11 import xdotool

        inst = Instance("bench-term", service=service, display=display)
        inst.start()
        try:
            page = Page(inst)
            page.resize(1280, 720)
            page.go("Geliştirici araçları")
            panel = page.wait("tabpanel")
            page.type("textbox", "Sunucu", "127.0.0.1", within=panel)
            page.type("textbox", "Bağlantı noktası", env["VELORN_SSHD_PORT"], within=panel)
            page.type("textbox", "Kullanıcı adı", env["VELORN_SSHD_USER"], within=panel)
            page.type("textbox", "Parola", env["VELORN_SSHD_PASSWORD"], within=panel)
            page.click("button", "Bağlan", within=panel)
            deadline = time.monotonic() + 30
            while True:
                try:
                    window = xdotool(display, "search", "--onlyvisible", "--name", "Yeni SSH sunucusu").split()[0]
                    break
                except Exception:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            xdotool(display, "windowfocus", "--sync", window, "key", "Tab", "Return")  # to the accept button
            title = f"{env['VELORN_SSHD_USER']}@127.0.0.1:{env['VELORN_SSHD_PORT']}"
            page.wait("status", f"{title}: Oturum açık")
            # The page's own renderer, whose rows are in the page to be seen (WebGL draws into a canvas).
            webgl = page.wait("checkbox", "Donanımla çiz (WebGL)")
            if webgl.is_selected():
                page.click(webgl)
            page.click("group", f"{title} uçbirimi")
            results = []
            for round_ in range(args.rounds + 1):
                ms = ours(page, inst, str(data), round_ * 10)
                ref = reference(display, str(data))
                if round_ == 0:
                    continue  # warms the caches
                results += [entry(f"terminal_output_{args.mb}mb:ours", ms),
                            entry(f"terminal_output_{args.mb}mb:ref:xterm", ref)]
                page.keys("clear", Keys.ENTER)
            return results
        finally:
            inst.stop()
            inst.cleanup()

    try:
        results = with_service("e2e_terminal", measure)
    finally:
        subprocess.run([str(ROOT / "scripts/servers/sshd"), "stop", state], check=False, stdout=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", folder], check=False)
    return 0 if results is None else write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
