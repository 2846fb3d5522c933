"""The hub between two instances, as the harness plays the front end's connection: the stand-in's
pushes reach the device they name, signals cross to the session's other device, and the switches delay,
drop, fail, duplicate and reorder them. Every event enters an instance through `link_signal_in`."""

import unittest

from velorn_e2e.testing import RelayedPairCase

USER = 51
A, B = 5101, 5102


def nudge(reason: str) -> dict:
    return {"fromDeviceId": B, "feature": "clip_auto", "reasonCode": reason}


class HubRelayCase(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("hub-a", "hub-b")

    def setUp(self):
        self.relay.clear_rules()

    def reasons(self, to=A):
        return [d.payload["reasonCode"] for d in self.relay.delivered if d.event == "LinkCapsNudge" and d.to == to]

    def answered(self, delivery):
        # The instance's dispatcher answered the call (whatever link_signal_in made of the event).
        self.assertIn("ok", delivery.outcome)
        self.assertFalse(str(delivery.outcome.get("error", "")).startswith("harness:"), delivery.outcome)

    def test_a_push_reaches_the_device_it_names(self):
        self.relay.push(A, "LinkCapsNudge", nudge("plain"))
        delivered = self.relay.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "plain")
        self.answered(delivered[0])
        self.assertNotIn("plain", self.reasons(to=B))

    def test_the_stand_ins_session_request_reaches_the_peer(self):
        # A third device of the user, held by the test, asks the stand-in for a session with B.
        self.service.add_users({"token": "hub-third", "device": "5103", "key": "k3", "userId": USER})
        status, made = self.service.call("POST", "/api/link/sessions", {"peerDeviceId": B}, headers={
            "Authorization": "Bearer hub-third", "X-Sync-Device": "5103", "X-Sync-Key": "k3"})
        self.assertEqual(status, 200, made)
        request = self.relay.wait_delivered("LinkSessionRequest", to=B)[0]
        self.assertEqual(request.payload["sessionId"], made["sessionId"])
        self.assertEqual(request.payload["fromDeviceId"], 5103)
        self.answered(request)

    def test_a_signal_crosses_to_the_other_device(self):
        out = {"sessionId": "hub-s1", "payload": {"type": "candidate", "candidate": "c1"}}
        self.a.script("window.__velornEvent('link:signal-out', arguments[0]);", out)
        signal = self.relay.wait_delivered("LinkSignal", to=B)[0]
        self.assertEqual(signal.payload, {"sessionId": "hub-s1", "fromDeviceId": A, "payload": out["payload"]})
        self.answered(signal)

    def test_switches(self):
        self.relay.add_rule("LinkCapsNudge", "drop", times=1)
        self.relay.push(A, "LinkCapsNudge", nudge("dropped"))
        self.relay.push(A, "LinkCapsNudge", nudge("kept"))
        self.relay.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "kept")
        self.assertNotIn("dropped", self.reasons())
        self.assertIn("dropped", [d.payload["reasonCode"] for d in self.relay.dropped if d.event == "LinkCapsNudge"])

        self.relay.add_rule("LinkCapsNudge", "duplicate", times=1)
        self.relay.push(A, "LinkCapsNudge", nudge("twice"))
        self.relay.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "twice", count=2)

        self.relay.add_rule("LinkCapsNudge", "reorder", times=1)
        self.relay.push(A, "LinkCapsNudge", nudge("first"))
        self.relay.push(A, "LinkCapsNudge", nudge("second"))
        self.relay.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "first")
        order = self.reasons()
        self.assertLess(order.index("second"), order.index("first"))

        self.relay.add_rule("LinkCapsNudge", "delay", ms=600, times=1)
        self.relay.push(A, "LinkCapsNudge", nudge("late"))
        self.relay.push(A, "LinkCapsNudge", nudge("early"))
        self.relay.wait_delivered("LinkCapsNudge", to=A, match=lambda p: p["reasonCode"] == "late")
        order = self.reasons()
        self.assertLess(order.index("early"), order.index("late"))

    def test_a_failed_signal_tells_the_sender(self):
        self.relay.add_rule("LinkSignal", "fail", error="peer_offline", times=1)
        out = {"sessionId": "hub-s2", "payload": {"type": "offer", "sdp": "v=0"}}
        self.a.script("window.__velornEvent('link:signal-out', arguments[0]);", out)
        failed = self.relay.wait_delivered("LinkSignalFailed", to=A)[0]
        self.assertEqual(failed.payload, {"sessionId": "hub-s2", "error": "peer_offline"})
        self.assertEqual([d for d in self.relay.delivered if d.event == "LinkSignal"
                          and d.payload["sessionId"] == "hub-s2"], [])
        self.answered(failed)

    def test_no_relay_errors(self):
        self.assertEqual(self.relay.errors(), [])


if __name__ == "__main__":
    unittest.main()
