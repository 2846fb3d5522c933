"""The X clients one instance holds on its display over a long drive: an X server takes a bounded number
of clients (Xvfb 256), so a connection left open per use would, over days, leave the display no room for
the next program. One instance on an Xvfb of its own is driven road after road, each road `--rounds`
times, and the display's clients (the connections the server holds, by the process at the other end)
are counted at the end of every round, those of the instance's own processes (the application and its
web processes) apart from the others':

- x_clients_<road>_grown: the instance's clients after the road's last round less those after its first
  (0 where nothing is left open per use; a connection opened at the first use and kept for the next ones
  is not growth); `..._peak` the most seen at a round's end.
- x_clients_after_stop: the display's clients once the instance has stopped (0: every process of it
  closed its connections, and nothing it started stayed behind connected).

The roads: every area of the sidebar, signing in and out through the Account area, pictures of the
window at two sizes (the window resized as a window manager would), a text copied by another program
each round and sent by the instance's clipboard sync, quiet minutes, and the instance stopped and
started again on its folders.
    PYTHONPATH=tests/e2e /usr/bin/python3 -B bench/e2e_x_clients.py [--rounds N] [--idle S] [--out FILE]
"""

import argparse
import os
import subprocess
import sys
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e import Instance, StandIn, Unavailable  # noqa: E402
from velorn_e2e.display import Display  # noqa: E402
from velorn_e2e.page import Page  # noqa: E402
from velorn_e2e.processes import socket_inodes  # noqa: E402
from figures import entry, missing_tool, write  # noqa: E402

AREAS = ["Hesap", "Eşitleme", "Aktarımlar", "Aygıtlar", "Güvenli Alan", "Uzantılar", "Programlar", "Paylaşım",
         "Geliştirici araçları", "Asistan işleri", "Sesli odalar", "Ayarlar"]
ACCOUNT = {"userId": 8601, "username": "deniz", "email": "deniz@example.test", "password": "x-parola"}
CLIP = {"autoSend": True, "autoReceiveFrom": [], "maxMb": 20, "sendText": True, "sendImage": True, "sendFile": True}


def clients(server_pid: int) -> list:
    """The connections the X server `server_pid` holds, each as (pid, name) of the process at the other
    end ((None, "?") for one whose process has just gone)."""
    server = socket_inodes(server_pid)
    peers = []
    listing = subprocess.run(["ss", "-xan"], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines()[1:]:
        f = line.split()
        if len(f) >= 8 and f[1] == "ESTAB" and f[5].isdigit() and f[7].isdigit() and int(f[5]) in server:
            peers.append(int(f[7]))
    owner = {}
    wanted = set(peers)
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == server_pid:
            continue
        held = socket_inodes(int(pid)) & wanted
        if held:
            try:
                name = Path(f"/proc/{pid}/comm").read_text().strip()
            except OSError:
                continue
            for inode in held:
                owner[inode] = (int(pid), name)
    return [owner.get(p, (None, "?")) for p in peers]


def descends_from(pid, ancestor: int) -> bool:
    while pid and pid > 1:
        if pid == ancestor:
            return True
        try:
            pid = int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            return False
    return False


class Drive:
    def __init__(self, service, display, idle: float):
        self.service, self.display, self.idle = service, display, idle
        self.server = display.server_pid
        self.app = None
        self.page = None
        self.owners = []  # the clipboard's xclip owners

    def count(self, label: str) -> int:
        """The instance's clients (its own process's and its web processes'); the display's all are logged."""
        seen = clients(self.server)
        ours = [name for pid, name in seen if self.app and self.app.pid and descends_from(pid, self.app.pid)]
        print(f"e2e_x_clients: {label}: {len(ours)} of {len(seen)} {dict(sorted(Counter(n for _, n in seen).items()))}",
              file=sys.stderr)
        return len(ours)

    def start(self, root=None) -> None:
        self.app = Instance("xclients", service=self.service, display=self.display, page_service=True,
                            keyring=True, root=root)
        self.app.start()
        self.page = Page(self.app)
        self.page.go("Hesap")

    def sign_in(self) -> None:
        self.page.go("Hesap")
        self.page.type("textbox", "E-posta ya da kullanıcı adı", ACCOUNT["username"])
        self.page.type("textbox", "Parola", ACCOUNT["password"])
        self.page.click("button", "Giriş yap")
        self.page.wait("heading", f"Giriş yapıldı: {ACCOUNT['username']}")
        self.page.wait("status", text="Eşitleme cihazı olarak kayıtlı")

    def sign_out(self) -> None:
        self.page.go("Hesap")
        self.page.click("button", "Oturumu kapat")
        self.page.click("button", "Oturumu kapat", within=self.page.wait("dialog", "Oturum kapatılsın mı?"))
        self.page.wait("form", "Giriş yap")

    # --- the roads, one round each ------------------------------------------------------------------
    def areas(self, _):
        for area in AREAS:
            self.page.go(area)

    def sign_in_and_out(self, _):
        self.sign_in()
        self.sign_out()

    def pictures(self, n):
        self.page.screenshot(f"x-clients-{n}")

    def clipboard(self, n):
        mark = self.app.event_mark()
        env = {**self.display.client_env(), "PATH": "/usr/bin:/bin"}
        # xclip keeps the clipboard until another program takes it: the next round's copy ends it.
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard"], stdin=subprocess.PIPE, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        owner.stdin.write(f"kopya {n} {time.time_ns()}".encode())
        owner.stdin.close()
        self.owners.append(owner)
        self.app.wait_event("clip:sent", since=mark, timeout=30)

    def end_owners(self) -> None:
        for owner in self.owners:
            if owner.poll() is None:
                owner.kill()
            owner.wait()
        self.owners = []

    def quiet(self, _):
        time.sleep(self.idle)

    def restart(self, _):
        root = str(self.app.root)
        self.app.stop()  # its folders stay for the next start
        self.start(root)

    def road(self, name: str, step, rounds: int) -> list:
        self.count(f"{name}: before")
        first = peak = None
        for n in range(rounds):
            step(n)
            seen = self.count(f"{name} {n + 1}/{rounds}")
            first = seen if first is None else first
            peak = max(peak or 0, seen)
        # From the first round's end: a connection opened at the first use and kept for the next ones is
        # not growth, one left per use is.
        return [entry(f"x_clients_{name}_grown", self.count(f"{name}: after") - first, "clients"),
                entry(f"x_clients_{name}_peak", peak, "clients")]

    def run(self, rounds: int) -> list:
        results = []
        try:
            self.start()
            results += self.road("areas", self.areas, rounds)
            results += self.road("sign_in_and_out", self.sign_in_and_out, rounds)
            results += self.road("pictures", self.pictures, rounds)
            results += self.road("restart", self.restart, rounds)
            self.sign_in()
            self.app.invoke("clip_set_settings", CLIP)
            results += self.road("clipboard", self.clipboard, rounds)
            self.end_owners()
            results += self.road("quiet", self.quiet, rounds)
            self.app.stop()
            # A connection whose other end no process holds any more was closed by its client: the server
            # only has not read that yet.
            left = [c for c in clients(self.server) if c[0] is not None]
            print(f"e2e_x_clients: stopped: {len(left)} {left}", file=sys.stderr)
            results.append(entry("x_clients_after_stop", len(left), "clients"))
        finally:
            self.end_owners()
            if self.app:
                self.app.cleanup()
        return results


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--idle", type=float, default=30, help="seconds of each quiet round")
    parser.add_argument("--out", default="")
    args = parser.parse_args()
    if missing_tool("e2e_x_clients", ("Xvfb", "ss", "xclip", "xdotool")):
        return 0
    os.environ.setdefault("VELORN_E2E_MODULE", "e2e_x_clients")  # where the pictures go
    display = Display(private=True)
    service = None
    try:
        display.start()
        service = StandIn().start()
        service.control("POST", "/__test/accounts", [ACCOUNT])
        return write(Drive(service, display, args.idle).run(args.rounds), args.out)
    except Unavailable as e:
        print(f"e2e_x_clients: skipped: {e}", file=sys.stderr)
        return 0
    finally:
        if service:
            service.stop()
        display.stop()


if __name__ == "__main__":
    sys.exit(main())
