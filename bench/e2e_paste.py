"""A pasted 256 MiB file over the LAN bulk line in the real executable, beside scp over the same line.

Two instances in two network namespaces joined by a veth pair (root only), linked through the stand-in
until their session runs on the bulk line; A offers a 256 MiB file and B pastes it by itself (range
reads, BLAKE3 check, the file list on its clipboard): timed from the offer to B's "done". The
reference is scp of the same file from A's namespace to an sshd in B's namespace, over the same veth
pair, into B's folder. Each round sends new bytes under a new name.

Writes Google Benchmark JSON ("paste_256mib:ours" and "paste_256mib:ref:scp", MB/s one entry a round)
for bench/report.py and prints the median ratio (the goal: at least 0.9 of scp's throughput).
    PYTHONPATH=tests/e2e /usr/bin/python3 -B bench/e2e_paste.py [--rounds N] [--mib N] [--out FILE]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from velorn_e2e.processes import end  # noqa: E402
from test_link_files import LinkFiles  # noqa: E402
from figures import entry, missing_tool, run_case, write  # noqa: E402

A, B = 9501, 9502
WAIT = 120
SETTINGS = {"rounds": int(os.environ.get("VELORN_BENCH_ROUNDS", "3")), "mib": 256}
SAMPLES = {"ours": [], "scp": []}


class SshdInNetns:
    """sshd in namespace `ns` on `address`, a client key made for the run, root logging in with it."""

    def __init__(self, lan, side: int, address: str):
        self.lan, self.side, self.address = lan, side, address
        self.dir = Path(tempfile.mkdtemp(prefix="velorn-bench-sshd-"))
        self.port = 2222
        self.process = None

    def start(self):
        d = self.dir
        for key in ("host", "client"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(d / key)], check=True)
        (d / "authorized_keys").write_text((d / "client.pub").read_text())
        (d / "sshd_config").write_text(
            f"Port {self.port}\nListenAddress {self.address}\nHostKey {d}/host\nPidFile {d}/sshd.pid\n"
            f"AuthorizedKeysFile {d}/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
            "PermitRootLogin prohibit-password\nSubsystem sftp /usr/lib/openssh/sftp-server\n")
        os.makedirs("/run/sshd", exist_ok=True)
        self.process = subprocess.Popen(["ip", "netns", "exec", self.lan.names[self.side], "/usr/sbin/sshd", "-D",
                                         "-f", str(d / "sshd_config"), "-E", str(d / "sshd.log")])
        deadline = time.monotonic() + 20
        while not self.copy_ok(d / "host.pub", "/dev/null"):
            if time.monotonic() > deadline:
                raise RuntimeError(f"sshd did not answer: {(d / 'sshd.log').read_text(errors='replace')}")
            time.sleep(0.2)
        return self

    def copy_ok(self, source, dest) -> bool:
        return subprocess.run(self.scp(source, dest), capture_output=True).returncode == 0

    def scp(self, source, dest) -> list:
        return ["ip", "netns", "exec", self.lan.names[1 - self.side], "scp", "-q", "-B", "-i", str(self.dir / "client"),
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-P", str(self.port),
                str(source), f"root@{self.address}:{dest}"]

    def stop(self):
        if self.process:
            end(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)


class PasteThroughput(LinkFiles):
    """The file pair of test_link_files, each instance in a namespace of its own."""
    user = 95
    devices = (A, B)
    names = ("paste-a", "paste-b")
    netns = True

    @classmethod
    def start_instances(cls):
        super().start_instances()
        # The session on the host pair moves to the bulk line once it is ready.
        cls.a.wait_event("link:session", timeout=WAIT, match=lambda p: p["path"] == "bulk" and p["state"] == "ready")
        cls.sshd = SshdInNetns(cls.lan, 1, cls.lan.addresses[1]).start()

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            if getattr(cls, "sshd", None):
                cls.sshd.stop()

    def test_paste_beside_scp(self):
        size = SETTINGS["mib"] << 20
        for round_no in range(SETTINGS["rounds"] + 1):  # the first a warm-up
            source = self.a.downloads / f"big-{round_no}.bin"
            with open(source, "wb") as f:
                for _ in range(size >> 20):
                    f.write(os.urandom(1 << 20))
            mark = self.b.event_mark()
            started = time.monotonic()
            offer = self.a.invoke("link_files_offer", {"deviceId": B, "paths": [str(source)]})["offerId"]
            done = self.b.wait_event("link:transfer", since=mark, timeout=WAIT,
                                     match=lambda p: p["offerId"] == offer and p["state"] in ("done", "error"))
            ours = time.monotonic() - started
            self.assertEqual(done["payload"]["state"], "done", done)
            self.assertEqual(done["payload"]["path"], "bulk", done)
            landed = self.b.downloads / "Velorn" / source.name
            self.assertEqual(landed.stat().st_size, size)
            landed.unlink()
            dest = self.b.downloads / f"scp-{round_no}.bin"
            started = time.monotonic()
            subprocess.run(self.sshd.scp(source, dest), check=True, timeout=WAIT)
            ref = time.monotonic() - started
            self.assertEqual(dest.stat().st_size, size)
            dest.unlink()
            source.unlink()
            if round_no:
                SAMPLES["ours"].append(size / ours / 1e6)
                SAMPLES["scp"].append(size / ref / 1e6)


# Only the measure runs here.
for _name in [n for n in vars(LinkFiles) if n.startswith("test_")]:
    setattr(PasteThroughput, _name, None)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=SETTINGS["rounds"])
    parser.add_argument("--mib", type=int, default=SETTINGS["mib"])
    parser.add_argument("--out")
    args = parser.parse_args()
    SETTINGS.update(rounds=args.rounds, mib=args.mib)
    if missing_tool("e2e_paste", ("scp", "ssh-keygen", "ip")) or not os.access("/usr/sbin/sshd", os.X_OK):
        return 0
    if not run_case(PasteThroughput) or not SAMPLES["ours"]:
        return 1
    ratios = sorted(o / r for o, r in zip(SAMPLES["ours"], SAMPLES["scp"]))
    print(f"e2e_paste: {SETTINGS['mib']} MiB pasted over the bulk line: ours {SAMPLES['ours']} MB/s, "
          f"scp {SAMPLES['scp']} MB/s, median ratio {ratios[len(ratios) // 2]:.2f} "
          f"(min {ratios[0]:.2f}, max {ratios[-1]:.2f}; goal at least 0.9)", file=sys.stderr)
    results = [entry("paste_256mib:ours", v, unit="MB/s") for v in SAMPLES["ours"]]
    results += [entry("paste_256mib:ref:scp", v, unit="MB/s") for v in SAMPLES["scp"]]
    return write(results, args.out)


if __name__ == "__main__":
    sys.exit(main())
