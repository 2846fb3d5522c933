"""Channels of a ready link between two instances, seen through each side's `link:session` channel
list, its `link:consent` events, its link audit log and the file transfers a channel carries.

A files channel A (the smaller device id) opens reaches both tables; one B opens to A, believing A
granted it, is refused by A's consent gate (the opener hears "not_granted", the word for the peer's
refusal code 10) and leaves nothing in either table. The channel then ends by each cause the
instances produce: the service ending the session, a silent peer (the session closes as "transport"),
the granting side withdrawing the grant (a close of the channel alone), the user's disconnect and the
peer quitting; the stand-in records each DELETE reason, and each side's handler ends its channel once
(one "chan_close" line on the accepting side, one "closed" end of each transfer the channel held).

The silent peer is a pair of its own, each instance in a network namespace (as root, or as root of a
user namespace of the run's own): the line between them is cut (each end drops what comes in) and the
service's hub drops B's signals to A (a hub rule), so B runs on, its page still driven, while A hears nothing from it."""

import json
import re
import shutil
import time

from velorn_e2e.errors import HarnessError, Unavailable
from velorn_e2e.link_pair import connect_ready, fp16, published_key
from velorn_e2e.netns import NetnsPair
from velorn_e2e.testing import RelayedPairCase

# Run by a user other than root, the module runs as root of a user namespace of its own (run.py), where
# the silent peer's namespaces can be made.
NETNS_IN_USER_NAMESPACE = True

USER = 73
A, B = 7301, 7302
WAIT = 45
# A silent peer's session is closed after 20 s by default; these instances close it after 10 s, their
# session driver ticking (and sending its keepalive) each second instead of each 5 s.
TIMINGS = "silence=10000 tick=1000"
# The silent peer's own close of a silent session comes long after A's: with the line cut both ways B
# hears nothing either, and the test waits for A's end, then B's.
SILENT_PEER_TIMINGS = "silence=120000 tick=1000"
# Far past that, for a loaded machine.
SILENCE_WAIT = 90
SERVICE_TOKEN = "chan-user-73"  # the user's own token, no device: the service's own end of a session
# The DELETE reason a side sends for each close cause its log shows; the stop at exit ends the
# session at the service from the exit itself ("shutdown"), and a side that closes because of the
# peer's close record leaves the end to the peer.
END_REASONS = {"Local": ["user"], "Peer(0)": [], "Transport": ["transport"], "stop": ["shutdown"],
               'SessionEnded("revoked")': [], 'SessionEnded("transport")': [], 'SessionEnded("shutdown")': [],
               'SessionEnded("user")': []}
KINDS = ["input", "clip", "files", "fs", "screen", "audio", "mic", "cursor", "bulk", "usbip", "shell", "tunnel"]  # by number


class ChannelPair(RelayedPairCase):
    """A and B signed in, B granting A files; what each side shows and the steps the cases share."""
    user = USER
    devices = (A, B)
    keyring = True
    granted = ("files",)
    ended = None  # (session id, {device: the close causes it may log}) in the order the sessions ended

    @classmethod
    def start_instances(cls):
        cls.ended = []
        super().start_instances()
        cls.service.add_users({"token": SERVICE_TOKEN, "userId": USER})
        for inst in (cls.a, cls.b):
            inst.downloads = inst.folder("home") / "Downloads"
            inst.downloads.mkdir(exist_ok=True)

    # --- what each side shows ----------------------------------------------------------------------
    @staticmethod
    def statuses(inst, session_id: str, since: int = 0) -> list:
        return [e["payload"] for e in inst.events("link:session")
                if e["seq"] >= since and e["payload"].get("sessionId") == session_id]

    def wait_channels(self, inst, session_id: str, want, since: int = 0) -> list:
        """The channel list of the latest `link:session` of the session, once `want(list)` holds."""
        deadline = time.monotonic() + WAIT
        while True:
            seen = self.statuses(inst, session_id, since)
            if seen and want(seen[-1]["channels"]):
                return seen[-1]["channels"]
            if time.monotonic() > deadline:
                self.fail(f"{inst.name}: channels never fit: {seen[-3:]}; {self.link_lines(inst)[-15:]}")
            time.sleep(0.1)

    @staticmethod
    def link_lines(inst) -> list:
        return [line for line in inst.log().splitlines() if "link" in line and "link rtc" not in line]

    @staticmethod
    def audit(inst) -> list:
        found = list(inst.data_dir.rglob("link_audit.jsonl"))
        if not found:
            return []
        return [json.loads(line) for line in found[0].read_text().splitlines() if line.strip()]

    def audited(self, inst, event: str, since: int, match=lambda r: True) -> list:
        return [r for r in self.audit(inst)[since:] if r.get("event") == event and match(r)]

    def ended_transfers(self, inst, direction: str, offer_id: int) -> list:
        return [e["payload"] for e in inst.events("link:transfer")
                if e["payload"]["dir"] == direction and e["payload"]["offerId"] == offer_id
                and e["payload"]["state"] in ("done", "error", "cancelled")]

    def wait_ended(self, inst, direction: str, offer_id: int, timeout: float = WAIT) -> dict:
        return inst.wait_event("link:transfer", timeout=timeout,
                               match=lambda p: p["dir"] == direction and p["offerId"] == offer_id
                               and p["state"] in ("done", "error", "cancelled"))["payload"]

    def deletes(self, session_id: str) -> list:
        """(device, reason) of every DELETE of the session the stand-in saw, in order."""
        return [(r["headers"].get("x-sync-device"), (r.get("json") or {}).get("reason"))
                for r in self.service.requests()
                if r["method"] == "DELETE" and r["path"] == f"/api/link/sessions/{session_id}"]

    # --- steps -------------------------------------------------------------------------------------
    def closed_channel_reason(self, audit_mark: int) -> str:
        """The reason of the one "chan_close" line B's files channel wrote since `audit_mark`."""
        deadline = time.monotonic() + WAIT
        while True:
            records = self.audited(self.b, "chan_close", audit_mark, lambda r: r.get("purpose") == "files")
            if records:
                return records[0].get("reason")
            if time.monotonic() > deadline:
                self.fail(f"no chan_close since {audit_mark}: {self.audit(self.b)[-5:]}")
            time.sleep(0.1)

    def ready_session(self) -> str:
        """The ready session between A and B (a new one when the last has ended); its id."""
        latest = {inst.name: inst.events("link:session") for inst in (self.a, self.b)}
        if all(latest.values()):
            a_last, b_last = latest[self.a.name][-1]["payload"], latest[self.b.name][-1]["payload"]
            if a_last["state"] == b_last["state"] == "ready" and a_last["sessionId"] == b_last["sessionId"]:
                return a_last["sessionId"]
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        return [e for e in self.a.events("link:session") if e["payload"]["state"] == "ready"][-1]["payload"]["sessionId"]

    def offer_waiting(self, name: str) -> int:
        """A offers B a file; B's offer waits for the user (it is over the size a paste starts by
        itself), which holds A's files channel open."""
        path = self.a.downloads / name
        with open(path, "wb") as f:
            f.truncate((1 << 30) + 1)  # sparse: nothing of it is read before B's user starts it
        mark = self.b.event_mark()
        offer_id = self.a.invoke("link_files_offer", {"deviceId": B, "paths": [str(path)]})["offerId"]
        self.b.wait_event("link:transfer", since=mark, timeout=WAIT,
                          match=lambda p: p["dir"] == "in" and p["offerId"] == offer_id and p["state"] == "offered")
        return offer_id

    def assert_channel_ended_once(self, session_id: str, offer_id: int, reason: str, audit_mark: int):
        """Each side's files handler heard the end once: each transfer it held ended "closed" once,
        and the accepting side (B) wrote one "chan_close" line with `reason`."""
        for inst, direction in ((self.a, "out"), (self.b, "in")):
            with self.subTest(inst.name):
                ended = self.wait_ended(inst, direction, offer_id)
                self.assertEqual((ended["state"], ended["error"]), ("error", "closed"), ended)
        records = self.audited(self.b, "chan_close", audit_mark, lambda r: r.get("purpose") == "files")
        self.assertEqual([r.get("reason") for r in records], [reason], records)
        for inst, direction in ((self.a, "out"), (self.b, "in")):
            self.assertEqual(len(self.ended_transfers(inst, direction, offer_id)), 1,
                             self.ended_transfers(inst, direction, offer_id))
        self.assertNotIn(offer_id, [r["offerId"] for r in self.b.invoke("link_transfers")
                                    if r["dir"] == "in" and r["state"] == "offered"])

    def assert_each_side_closed_each_session_once(self, sessions: int):
        """Each side logged one close of each of the `sessions` sessions that ended (`ended`), by a
        cause allowed for it, and made the DELETE of that cause's reason (or none)."""
        if len(self.ended) != sessions:
            self.skipTest(f"only {len(self.ended)} of {sessions} sessions ended")
        for inst in (self.a, self.b):
            if inst.alive():
                inst.stop()
        # Both logs are complete now (info lines reach the file at exit at the latest).
        for inst, peer in ((self.a, B), (self.b, A)):
            with self.subTest(inst.name):
                causes = [line.split("oturum kapandı (", 1)[1][:-1] if "oturum kapandı (" in line else "stop"
                          for line in inst.log().splitlines()
                          if f"link {peer}: oturum kapandı (" in line or f"link {peer}: oturum durduruldu" in line]
                self.assertEqual(len(causes), len(self.ended), (causes, self.link_lines(inst)[-30:]))
                for (session_id, allowed), cause in zip(self.ended, causes):
                    self.assertIn(cause, allowed[inst.device_id], session_id)
                    # The DELETE this side made for the session: the reason of its cause, or none.
                    made = [reason for device, reason in self.deletes(session_id) if device == str(inst.device_id)]
                    self.assertEqual(made, END_REASONS[cause], (session_id, cause, self.deletes(session_id)))


class LinkChannels(ChannelPair):
    names = ("chan-a", "chan-b")
    env = {"VELORN_RTC_NETWORKS": "loopback", "VELORN_AUTOMATION_TIMINGS": TIMINGS}

    # --- cases -------------------------------------------------------------------------------------
    def test_1_a_ready_session_lists_the_same_channels_on_both_sides(self):
        session_id = self.ready_session()
        # At most the bulk channel A (the smaller device id) opens itself once the session is ready,
        # on its first counter id; both tables list it once B accepted it. A's listing may come
        # before its open while B's already shows the channel: the latest listings of both are
        # awaited together.
        deadline = time.monotonic() + WAIT
        while True:
            latest = {}
            for inst in (self.a, self.b):
                seen = self.statuses(inst, session_id)
                latest[inst.name] = seen[-1]["channels"] if seen else None
            a_channels, b_channels = latest[self.a.name], latest[self.b.name]
            if a_channels is not None and a_channels == b_channels:
                break
            self.assertLess(time.monotonic(), deadline, f"channels never agree: {latest}")
            time.sleep(0.1)
        self.assertLessEqual(set(a_channels), {"bulk"})
        for inst in (self.a, self.b):
            self.assertEqual(self.statuses(inst, session_id)[-1]["state"], "ready")

    def test_2_a_channel_the_peers_consent_gate_refuses_leaves_nothing_in_either_table(self):
        session_id = self.ready_session()
        # The service tells B that A granted it the file channel, which A never did: B's own admission
        # lets its open through, A's consent gate (A's own grants) refuses it.
        items = self.service.control("GET", "/__test/grants/items")
        items.append({"granterDeviceId": A, "granteeDeviceId": B, "granteeName": self.names[1],
                      "features": ["files"], "granteeKeyFingerprint": fp16(published_key(self.service, B)),
                      "version": int(time.time() * 1000)})
        self.service.control("POST", "/__test/grants/items", items)
        self.b.invoke("grants_hub_in")
        deadline = time.monotonic() + WAIT
        while not [t for t in self.b.invoke("grants_state")["toMe"] if t["granter"] == A and "files" in t["features"]]:
            self.assertLess(time.monotonic(), deadline, self.b.invoke("grants_state"))
            time.sleep(0.2)
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        audit_mark = len(self.audit(self.a))
        path = self.b.downloads / "refused.txt"
        path.write_text("refused\n")
        # B asks its service first (the stand-in allows every channel), then A's gate says no.
        self.assertEqual(self.b.invoke_error("link_files_offer", {"deviceId": A, "paths": [str(path)]}),
                         "not_granted", self.link_lines(self.b)[-10:])
        # A's gate was asked, so B's channel id passed A's id rules first (B, the greater device id,
        # opens odd counter ids; an even one would have been refused with code 9 before the gate).
        refused = self.a.wait_event("link:consent", since=marks[self.a.name], timeout=WAIT,
                                    match=lambda p: p["purpose"] == "files")["payload"]
        self.assertEqual((refused["deviceId"], refused["state"], refused["scope"], refused["via"]),
                         (B, "not_granted", "files", None))
        records = self.audited(self.a, "consent", audit_mark, lambda r: r.get("purpose") == "files")
        self.assertEqual([(r.get("deviceId"), r.get("result")) for r in records], [(B, "not_granted")], records)
        # Neither side ever listed the channel, nothing waits on B, and the session is still ready.
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                seen = self.statuses(inst, session_id, marks[inst.name])
                self.assertFalse([s for s in seen if "files" in s["channels"]], seen)
                self.assertEqual(self.statuses(inst, session_id)[-1]["state"], "ready")
                self.assertFalse([r for r in inst.invoke("link_transfers") if r["name"] == "refused.txt"])

    def test_3_a_files_channel_opens_in_both_tables(self):
        session_id = self.ready_session()
        audit_mark = len(self.audit(self.b))
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        self.offer_waiting("open.txt")
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                channels = self.wait_channels(inst, session_id, lambda c: "files" in c, marks[inst.name])
                # Open kinds once each, in the order of their numbers.
                self.assertEqual(channels, sorted(set(channels), key=KINDS.index))
        allowed = self.audited(self.b, "consent", audit_mark, lambda r: r.get("purpose") == "files")
        self.assertEqual([(r.get("deviceId"), r.get("result"), r.get("via")) for r in allowed],
                         [(A, "allow", "granted")], allowed)
        consent = self.b.wait_event("link:consent", since=marks[self.b.name], timeout=WAIT,
                                    match=lambda p: p["purpose"] == "files")["payload"]
        self.assertEqual((consent["deviceId"], consent["state"], consent["via"]), (A, "allowed", "granted"))
        # The open passed the service's check first.
        checks = [r for r in self.service.requests()
                  if r["method"] == "POST" and r["path"] == f"/api/link/sessions/{session_id}/channels"
                  and r["headers"].get("x-sync-device") == str(A)]
        self.assertTrue(checks)
        self.assertEqual(checks[-1]["json"], {"kind": "files"})

    def test_4_the_service_ending_the_session_ends_it_on_both_sides(self):
        session_id = self.ready_session()
        offer_id = self.offer_waiting("ended.txt")
        self.wait_channels(self.b, session_id, lambda c: "files" in c)
        audit_mark = len(self.audit(self.b))
        status, body = self.service.call("DELETE", f"/api/link/sessions/{session_id}", {"reason": "revoked"},
                                         headers={"Authorization": f"Bearer {SERVICE_TOKEN}"})
        self.assertEqual(status, 204, body)
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                closed = inst.wait_event("link:session", timeout=WAIT,
                                         match=lambda p: p["sessionId"] == session_id and p["state"] == "closed")
                self.assertEqual(closed["payload"]["channels"], [])
        # Each side ends by the first word that reaches it: the service's end, or the close record of
        # the side that heard the service first (B's channel may also lose its own line first).
        self.assertIn(self.closed_channel_reason(audit_mark), ("ended_revoked", "peer_0", "transport"))
        self.assert_channel_ended_once(session_id, offer_id, self.closed_channel_reason(audit_mark), audit_mark)
        self.assertEqual(self.deletes(session_id)[0], (None, "revoked"))
        both = ('SessionEnded("revoked")', "Peer(0)")
        self.ended.append((session_id, {A: both, B: both}))

    def test_5_withdrawing_the_grant_closes_the_channel_and_keeps_the_session(self):
        session_id = self.ready_session()
        offer_id = self.offer_waiting("withdrawn.txt")
        for inst in (self.a, self.b):
            self.wait_channels(inst, session_id, lambda c: "files" in c)
        audit_mark = len(self.audit(self.b))
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        view = self.b.invoke("grant_set", {"deviceId": A, "feature": "files", "on": False})
        self.assertEqual([g["features"] for g in view["mine"] if g["grantee"] == A], [[]], view)
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                self.wait_channels(inst, session_id, lambda c: "files" not in c, marks[inst.name])
        # B closed it (its handler: Local), A heard B's close record (its handler: the peer's code 10).
        self.assert_channel_ended_once(session_id, offer_id, "local", audit_mark)
        for inst in (self.a, self.b):
            self.assertEqual(self.statuses(inst, session_id)[-1]["state"], "ready")
        self.assertEqual(self.deletes(session_id), [])
        # A new offer now meets the withdrawn grant.
        again = self.a.downloads / "again.txt"
        again.write_text("again\n")
        self.assertEqual(self.a.invoke_error("link_files_offer", {"deviceId": B, "paths": [str(again)]}),
                         "not_granted")

    def test_6_a_users_disconnect_is_the_reason_the_service_records(self):
        session_id = self.ready_session()
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        self.assertIsNone(self.a.invoke("link_disconnect", {"deviceId": B}))
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                closed = inst.wait_event("link:session", since=marks[inst.name], timeout=WAIT,
                                         match=lambda p: p["sessionId"] == session_id and p["state"] == "closed")
                self.assertEqual(closed["payload"]["channels"], [])
        self.service.wait_request("DELETE", f"/api/link/sessions/{session_id}",
                                  match=lambda r: r["headers"].get("x-sync-device") == str(A), timeout=WAIT)
        # B heard A's close record at once, while A still waited its close pause, and left the end to A.
        self.assertEqual(self.session_record(session_id)["endReason"], "user")
        self.assertEqual(self.deletes(session_id), [(str(A), "user")])
        self.ended.append((session_id, {A: ("Local",), B: ("Peer(0)", 'SessionEnded("user")')}))

    def test_7_the_peer_quitting_ends_the_session_at_the_service(self):
        session_id = self.ready_session()
        self.a.stop()
        closed = self.b.wait_event("link:session", timeout=WAIT,
                                   match=lambda p: p["sessionId"] == session_id and p["state"] == "closed")
        self.assertEqual(closed["payload"]["channels"], [])
        self.assertEqual(self.session_record(session_id)["endReason"], "shutdown")
        self.assertEqual(self.deletes(session_id)[0], (str(A), "shutdown"))
        # B hears the service's end, unless the loss of the lines A's exit closed reached it first.
        self.ended.append((session_id, {A: ("stop",), B: ('SessionEnded("shutdown")', "Transport")}))

    def test_8_each_side_closed_each_session_once_and_the_service_heard_its_reason(self):
        self.assert_each_side_closed_each_session_once(3)


def cut_line(lan: NetnsPair) -> None:
    """Cuts the line between the two namespaces both ways: each end drops what comes in on it, so
    both sides still send without an error, as on a line that went dead on the way."""
    for side, dev in enumerate(lan.interfaces):
        rules = (f'table inet velorn_cut {{\n chain in {{\n  type filter hook input priority 0\n'
                 f'  iifname "{dev}" counter drop\n }}\n}}\n')
        done = lan.run(side, ["nft", "-f", "-"], input=rules, capture_output=True, text=True)
        if done.returncode != 0:
            raise HarnessError(f"the line could not be cut: {done.stderr.strip()}")


def mend_line(lan: NetnsPair) -> None:
    for side in (0, 1):
        lan.run(side, ["nft", "delete", "table", "inet", "velorn_cut"], capture_output=True)


def dropped_at(lan: NetnsPair, side: int) -> int:
    """Packets the cut dropped as they came in on one end: what the other side sent meanwhile."""
    out = lan.run(side, ["nft", "list", "chain", "inet", "velorn_cut", "in"],
                  capture_output=True, text=True).stdout
    return sum(int(n) for n in re.findall(r"counter packets (\d+)", out))


class SilentPeer(ChannelPair):
    """The peer that falls silent, on a line of its own: A and B each in a network namespace, their
    session between the two addresses. B keeps running (its page is driven throughout) while nothing
    it sends reaches A."""
    names = ("silent-a", "silent-b")
    netns = True
    env = {"VELORN_AUTOMATION_TIMINGS": TIMINGS}

    @classmethod
    def start_instances(cls):
        if not shutil.which("nft"):
            raise Unavailable("nft is not installed (package nftables): the line cannot be cut")
        super().start_instances()

    @classmethod
    def prepare_instances(cls):
        cls.b.extra_env["VELORN_AUTOMATION_TIMINGS"] = SILENT_PEER_TIMINGS

    @classmethod
    def _tear_down(cls, check):
        if cls.lan:
            mend_line(cls.lan)
        super()._tear_down(check)

    def test_1_a_silent_peer_ends_the_session_as_transport(self):
        session_id = self.ready_session()
        offer_id = self.offer_waiting("silent.txt")
        self.wait_channels(self.b, session_id, lambda c: "files" in c)
        audit_mark = len(self.audit(self.b))
        # Nothing of B reaches A: neither the line nor its signals through the hub.
        self.hub.add_rule("LinkSignal", "drop", to=A)
        cut_line(self.lan)
        try:
            closed = self.a.wait_event("link:session", timeout=SILENCE_WAIT,
                                       match=lambda p: p["sessionId"] == session_id and p["state"] == "closed")
            self.assertEqual(closed["payload"]["channels"], [])
            self.service.wait_request("DELETE", f"/api/link/sessions/{session_id}",
                                      match=lambda r: r["headers"].get("x-sync-device") == str(A), timeout=WAIT)
            # B ends its side once, by the service's end, or by its own loss of the line.
            self.b.wait_event("link:session", timeout=WAIT,
                              match=lambda p: p["sessionId"] == session_id and p["state"] == "closed")
            # B was not stopped: what it sent to A meanwhile was dropped on the way.
            self.assertGreater(dropped_at(self.lan, 0), 0)
        finally:
            mend_line(self.lan)
            self.hub.clear_rules()
        self.assertEqual(self.deletes(session_id)[0], (str(A), "transport"))
        reason = self.closed_channel_reason(audit_mark)
        self.assertIn(reason, ("ended_transport", "transport"))
        self.assert_channel_ended_once(session_id, offer_id, reason, audit_mark)
        self.ended.append((session_id, {A: ("Transport",), B: ('SessionEnded("transport")', "Transport")}))

    def test_2_each_side_closed_the_session_once_and_the_service_heard_its_reason(self):
        self.assert_each_side_closed_each_session_once(1)
