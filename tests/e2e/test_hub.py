"""The hub between two instances, each page on its own hub connection to the stand-in: the service's
pushes reach the device they name, a link session is set up and its signals cross between the pages,
a KVM event enters through `kvm_signal_in`, the service's fault rules delay, drop, fail, duplicate and
reorder events, a refused credential is tried again with a new one, and a hub that goes away and
comes back delivers what was queued meanwhile, once. The connection's state shows on the Devices area."""

import asyncio
import json
import ssl
import unittest

from velorn_e2e.accounts import add_device
from velorn_e2e.link_pair import connect_ready
from velorn_e2e.page import Page
from velorn_e2e.testing import E2ECase, RelayedPairCase

USER = 51
A, B = 5101, 5102
STATUS = "Hizmet bağlantısı:"


def nudge(reason: str) -> dict:
    return {"fromDeviceId": B, "feature": "clip_auto", "reasonCode": reason}


class HubCase(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("hub-a", "hub-b")
    keyring = True

    def setUp(self):
        self.hub.clear_rules()
        self.service.clear_faults()

    def reasons(self, to=A):
        return [d.payload["reasonCode"] for d in self.hub.delivered if d.event == "LinkCapsNudge" and d.to == to]

    def handled_once(self, to: int, events) -> None:
        """Every event to `to` was handed to its command once: no seq twice, and each one answered."""
        mine = [d for d in self.hub.delivered if d.to == to and d.event in events]
        seqs = [d.seq for d in mine]
        self.assertEqual(len(seqs), len(set(seqs)), mine)
        for d in mine:
            self.assertIn("ok", d.outcome, d)

    def test_1_a_push_reaches_only_the_device_it_names(self):
        self.hub.push(A, "LinkCapsNudge", nudge("plain"))
        delivered = self.hub.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "plain")
        self.assertEqual(delivered[0].outcome, {"ok": True, "value": None})
        self.assertNotIn("plain", self.reasons(to=B))

    def test_2_a_link_session_is_set_up_and_its_signals_cross_through_the_pages(self):
        connect_ready(self.service, self.a, self.b)
        session = [s for s in self.service.control("GET", "/__test/link/sessions") if s["deviceA"] == A][-1]
        sid = session["sessionId"]
        request = self.hub.wait_delivered("LinkSessionRequest", to=B, match=lambda p: p["sessionId"] == sid)[0]
        self.assertEqual(request.outcome["ok"], True, request)
        accepted = self.hub.wait_delivered("LinkSessionAccepted", to=A, match=lambda p: p["sessionId"] == sid)[0]
        self.assertEqual(accepted.outcome["ok"], True, accepted)
        # Both ways: the offer and candidates from A, the answer from B, each from the sending device.
        for to, sender in ((B, A), (A, B)):
            signals = [d for d in self.hub.delivered if d.event == "LinkSignal" and d.to == to
                       and d.payload["sessionId"] == sid]
            self.assertTrue(signals, (to, self.hub.delivered))
            self.assertTrue(all(d.payload["fromDeviceId"] == sender for d in signals), signals)
            self.assertTrue(all(d.outcome == {"ok": True, "value": None} for d in signals), signals)
        for device in (A, B):
            self.handled_once(device, ("LinkSignal", "LinkSessionRequest", "LinkSessionAccepted"))

        # A signal the service cannot pass on comes back to its sender as "LinkSignalFailed".
        self.hub.add_rule("LinkSignal", "fail", error="peer_offline", times=1, to=B)
        out = {"sessionId": sid, "payload": {"t": "candidate", "candidate": "candidate:1 1 udp 1 10.0.0.1 9 typ host", "mid": "0"}}
        self.a.script("window.__velornEvent('link:signal-out', arguments[0]);", out)
        failed = self.hub.wait_delivered("LinkSignalFailed", to=A, match=lambda p: p["sessionId"] == sid)[0]
        self.assertEqual(failed.payload, {"sessionId": sid, "error": "peer_offline"})
        self.assertEqual(failed.outcome["ok"], True, failed)
        # One for a session the service does not know is refused as such.
        self.a.script("window.__velornEvent('link:signal-out', arguments[0]);", {"sessionId": "hub-none", "payload": {}})
        unknown = self.hub.wait_delivered("LinkSignalFailed", to=A, match=lambda p: p["sessionId"] == "hub-none")[0]
        self.assertEqual(unknown.payload["error"], "not_member")

    def test_3_a_kvm_event_enters_through_the_kvm_command(self):
        self.hub.push(A, "KvmLayoutChanged", {"deviceId": A, "version": 2})
        layout = self.hub.wait_delivered("KvmLayoutChanged", to=A)[0]
        # link_signal_in would have refused the name ("unknown_event: ..."); the KVM's command took it.
        self.assertTrue(layout.outcome["ok"], layout)
        # A name no command takes is left alone, acknowledged as such.
        self.hub.push(A, "NoSuchEvent", {"x": 1})
        unknown = self.hub.wait_delivered("NoSuchEvent", to=A)[0]
        self.assertEqual(unknown.outcome, {"ok": False, "error": "unknown_event"})

    def test_4_the_service_rules_delay_drop_duplicate_and_reorder(self):
        self.hub.add_rule("LinkCapsNudge", "drop", times=1)
        self.hub.push(A, "LinkCapsNudge", nudge("dropped"))
        self.hub.push(A, "LinkCapsNudge", nudge("kept"))
        self.hub.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "kept")
        self.assertNotIn("dropped", self.reasons())
        self.assertIn("dropped", [d.payload["reasonCode"] for d in self.hub.dropped if d.event == "LinkCapsNudge"])

        self.hub.add_rule("LinkCapsNudge", "duplicate", times=1)
        self.hub.push(A, "LinkCapsNudge", nudge("twice"))
        twice = self.hub.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "twice", count=2)
        self.assertEqual(sorted(d.note for d in twice), ["", "duplicate"])

        self.hub.add_rule("LinkCapsNudge", "reorder", times=1)
        self.hub.push(A, "LinkCapsNudge", nudge("first"))
        self.hub.push(A, "LinkCapsNudge", nudge("second"))
        self.hub.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "first")
        order = self.reasons()
        self.assertLess(order.index("second"), order.index("first"))

        self.hub.add_rule("LinkCapsNudge", "delay", ms=600, times=1)
        self.hub.push(A, "LinkCapsNudge", nudge("late"))
        self.hub.push(A, "LinkCapsNudge", nudge("early"))
        self.hub.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "late")
        order = self.reasons()
        self.assertLess(order.index("early"), order.index("late"))
        self.handled_once(A, ("LinkCapsNudge",))

    def test_5_a_refused_credential_shows_and_a_new_one_is_taken(self):
        page = Page(self.b)
        page.go("Aygıtlar")
        page.wait("status", STATUS, exact=False, text=": bağlı")
        seen = len(self.hub.connections()["connects"])
        # The ticket the service hands out next is no ticket it will take.
        self.service.set_faults([{"path": "/api/device-agent/hub-ticket", "status": 200,
                                  "body": {"ticket": "hub-forged"}, "times": 1}])
        self.service.control("POST", "/__test/hub/close", {"deviceId": B})
        page.wait("status", STATUS, exact=False, text="kimlik kabul edilmedi")
        page.wait("status", STATUS, exact=False, text=": bağlı")
        tried = [c for c in self.hub.connections()["connects"][seen:] if c["deviceId"] == B]
        self.assertEqual([c["accepted"] for c in tried][:2], [False, True], tried)
        self.assertTrue(all(c["kind"] == "ticket" for c in tried), tried)

    def test_6_a_hub_that_goes_away_delivers_what_was_queued_meanwhile_once(self):
        page = Page(self.a)
        page.go("Aygıtlar")
        page.wait("status", STATUS, exact=False, text=": bağlı")
        self.hub.push(A, "LinkCapsNudge", nudge("before"))
        self.hub.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "before")
        self.hub.outage(True)
        try:
            page.wait("status", STATUS, exact=False, text="hizmete ulaşılamıyor")
            for n in range(3):
                self.hub.push(A, "LinkCapsNudge", nudge(f"away-{n}"))
        finally:
            self.hub.outage(False)
        page.wait("status", STATUS, exact=False, text=": bağlı", timeout=60)
        for n in range(3):
            self.hub.wait_delivered("LinkCapsNudge", to=A, match=lambda p, n=n: p["reasonCode"] == f"away-{n}")
        reasons = self.reasons()
        self.assertEqual([r for r in reasons if r.startswith("away-") or r == "before"],
                         ["before", "away-0", "away-1", "away-2"])
        self.handled_once(A, ("LinkCapsNudge",))

    def test_7_nothing_went_unread(self):
        self.assertEqual([e for e in self.hub.errors() if "NoSuchEvent" not in e], [])


class HubCredentials(E2ECase):
    """The stand-in's hub refuses what a real service would: a ticket used before, one issued to another
    device, an expired one, a wrong device key, and a first message that is no hello."""

    def hello(self, hello) -> tuple:
        """Connects to the hub, sends `hello` (a record, or a text as it is), and returns what came back:
        ("welcome", record) or ("closed", close code)."""
        import aiohttp

        async def run():
            context = ssl.create_default_context(cafile=self.service.ca)
            async with aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=context)) as session:
                # The certificate names 127.0.0.1 too.
                async with session.ws_connect(f"wss://127.0.0.1:{self.service.port}/api/hub") as ws:
                    await ws.send_str(hello if isinstance(hello, str) else json.dumps(hello))
                    msg = await ws.receive(timeout=15)
                    if msg.type == aiohttp.WSMsgType.TEXT:
                        return "welcome", json.loads(msg.data)
                    return "closed", ws.close_code
        return asyncio.run(run())

    def ticket(self, device: str, key: str) -> str:
        status, body = self.service.call("POST", "/api/device-agent/hub-ticket", {},
                                         headers={"X-Sync-Device": device, "X-Sync-Key": key})
        self.assertEqual(status, 200, body)
        return body["ticket"]

    def test_tickets_and_keys(self):
        key_a, key_b = add_device(self.service, 52, 5201, "a"), add_device(self.service, 52, 5202, "b")
        status, _ = self.service.call("POST", "/api/device-agent/hub-ticket", {})
        self.assertEqual(status, 401)
        good = self.ticket("5201", key_a)
        kind, answer = self.hello({"type": "hello", "deviceId": 5201, "kind": "ticket", "credential": good, "after": 0})
        self.assertEqual((kind, answer["type"], answer["deviceId"], answer["after"]), ("welcome", "welcome", 5201, 0))
        self.assertEqual(self.hello({"type": "hello", "deviceId": 5201, "kind": "ticket", "credential": good}),
                         ("closed", 4401))
        self.assertEqual(self.hello({"type": "hello", "deviceId": 5201, "kind": "ticket",
                                     "credential": self.ticket("5202", key_b)}), ("closed", 4401))
        stale = self.ticket("5201", key_a)
        self.service.control("POST", "/__test/hub/tickets/expire")
        self.assertEqual(self.hello({"type": "hello", "deviceId": 5201, "kind": "ticket", "credential": stale}),
                         ("closed", 4401))
        self.assertEqual(self.hello({"type": "hello", "deviceId": 5202, "kind": "legacy", "credential": key_b})[0],
                         "welcome")
        self.assertEqual(self.hello({"type": "hello", "deviceId": 5202, "kind": "legacy", "credential": key_a}),
                         ("closed", 4401))
        for bad in ("not json", {"type": "ping"}, {"type": "hello", "deviceId": "5201", "kind": "ticket", "credential": "x"}):
            with self.subTest(bad=bad):
                expected = 4401 if isinstance(bad, dict) and bad.get("type") == "hello" else 4400
                self.assertEqual(self.hello(bad), ("closed", expected))
        accepted = [c["accepted"] for c in self.hub_connects()]
        self.assertEqual(accepted.count(True), 2, self.hub_connects())

    def hub_connects(self) -> list:
        return self.service.control("GET", "/__test/hub/connections")["connects"]


if __name__ == "__main__":
    unittest.main()
