"""A DTLS handshake whose last flight the line holds back: two instances in two network namespaces
joined by a veth pair, where A's end drops A's last flight (its session ticket, ChangeCipherSpec and
Finished) for a while. A, which offers and so is the DTLS server, has its end of the handshake done as
soon as B's Finished came; B, the client, waits for A's and sends its last flight again (after 1 s,
then 2 s), each time answered by one the line drops.

A's SCTP socket starts as soon as A's end is done, and what it sends meanwhile reaches a B still in
its handshake, whose DTLS library keeps it until the handshake ends; on a lossy line a second such
record made the stack's reader fail B's whole DTLS transport. So A sends its INIT and nothing more
until it hears from B: the line lets A's last flight through once B has sent its own three times (or
as soon as A sent a second application-data record), A sent one, and the session becomes "ready" on
both sides, over the peer connection."""

import re
import threading
import time

from velorn_e2e.link_pair import connect_ready
from velorn_e2e.netns import NetnsPair
from velorn_e2e.testing import RelayedPairCase, skip_if_unavailable

USER = 91
A, B = 9101, 9102
WAIT = 90
TABLE = "velorn_held"
# Both ends' rules read a datagram's first DTLS record: its content type is the UDP payload's first byte
# (20 ChangeCipherSpec, 22 handshake, 23 application data), and a handshake record's message type its
# 14th (4 the server's session ticket, 11 the client's certificate).
SERVER_LAST_FLIGHT = ["meta l4proto udp @th,64,8 0x16 @th,168,8 0x04", "meta l4proto udp @th,64,8 0x14"]
CLIENT_LAST_FLIGHT = "meta l4proto udp @th,64,8 0x16 @th,168,8 0x0b"
APPLICATION_DATA = "meta l4proto udp @th,64,8 0x17"


def nft(lan: NetnsPair, side: int, *args, rules: str = None) -> str:
    done = lan.run(side, ["nft", *args], input=rules, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"nft {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def counters(lan: NetnsPair, side: int) -> dict:
    """Packets each commented rule of the side's chain counted."""
    out = nft(lan, side, "list", "chain", "inet", TABLE, "out")
    return {m.group(2): int(m.group(1)) for m in re.finditer(r'counter packets (\d+) bytes \d+.*comment "(\w+)"', out)}


class LinkDtlsHeld(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("dtlsh-a", "dtlsh-b")
    keyring = True
    netns = True

    def test_a_held_finished_with_the_servers_sctp_started_still_connects(self):
        dev_a, dev_b = self.lan.interfaces
        nft(self.lan, 0, "-f", "-", rules=(
            f"table inet {TABLE} {{\n chain out {{\n  type filter hook output priority 0\n"
            f'  oifname "{dev_a}" {APPLICATION_DATA} counter comment "data"\n'
            f'  oifname "{dev_a}" {SERVER_LAST_FLIGHT[0]} counter drop comment "finished"\n'
            f'  oifname "{dev_a}" {SERVER_LAST_FLIGHT[1]} counter drop comment "ccs"\n }}\n}}\n'))
        nft(self.lan, 1, "-f", "-", rules=(
            f"table inet {TABLE} {{\n chain out {{\n  type filter hook output priority 0\n"
            f'  oifname "{dev_b}" {CLIENT_LAST_FLIGHT} counter comment "finished"\n }}\n}}\n'))
        outcome = {}

        def connect():
            try:
                connect_ready(self.service, self.a, self.b, timeout=WAIT)
                outcome["ready"] = True
            except Exception as e:  # reported below, with the line's counts
                outcome["error"] = e

        worker = threading.Thread(target=connect, daemon=True)
        worker.start()
        deadline = time.monotonic() + WAIT
        while True:
            a, b = counters(self.lan, 0), counters(self.lan, 1)
            # A's data goes out only once A's end of the handshake is done; B's last flight sent again
            # twice means B has waited through two of its timers.
            if a["finished"] + a["ccs"] > 0 and (a["data"] >= 2 or b["finished"] >= 3):
                break
            self.assertTrue(worker.is_alive(), f"the connect ended with the Finished held: {outcome}, A {a}, B {b}")
            self.assertLess(time.monotonic(), deadline, f"the handshake never reached the held Finished: A {a}, B {b}")
            time.sleep(0.05)
        held = dict(a=a, b=b)
        for rule in ("finished", "ccs"):
            nft(self.lan, 0, "delete", "rule", "inet", TABLE, "out", "handle", self.rule_handle(rule))
        worker.join(WAIT + 10)
        self.assertFalse(worker.is_alive(), "the connect did not end")
        self.assertNotIn("error", outcome, f"{outcome.get('error')}; line when let through: {held}")
        self.assertTrue(outcome.get("ready"))
        # A sent nothing more than its INIT while B's handshake was held.
        self.assertEqual(held["a"]["data"], 1, held)

    def rule_handle(self, comment: str) -> str:
        out = nft(self.lan, 0, "-a", "list", "chain", "inet", TABLE, "out")
        found = re.search(rf'comment "{comment}" # handle (\d+)', out)
        self.assertIsNotNone(found, out)
        return found.group(1)


def setUpModule():
    with skip_if_unavailable():
        NetnsPair.check()


if __name__ == "__main__":
    import unittest
    unittest.main()
