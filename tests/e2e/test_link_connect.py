"""Connecting between two instances through the stand-in and the harness's hub: a connect creates the
session, the request reaches the other instance, which answers it, and the answer reaches the first.

The cases here are the refusals before any connection is built: a peer without a usable key, and a
peer whose key does not fit the fingerprint the service gives (test_link_identity goes on to "ready")."""

import base64
import os
import unittest

from velorn_e2e.testing import RelayedPairCase

USER = 61
A, B, THIRD = 6101, 6102, 6103


def link_lines(inst) -> list:
    return [line for line in inst.log().splitlines() if "link" in line]


class LinkConnect(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("link-a", "link-b")
    # With a keyring each instance has its identity key from the start; without one the key store
    # waits (up to two minutes) for a keyring that might still hold an older key, and answers
    # "keystore_unavailable" meanwhile.
    keyring = True

    def test_a_request_from_a_device_without_a_key_is_rejected_as_no_key(self):
        # A third device of the user, held by the test and never publishing a key, asks for a session.
        self.service.add_users({"token": "link-third", "device": str(THIRD), "key": "k3", "userId": USER})
        status, made = self.service.call("POST", "/api/link/sessions", {"peerDeviceId": B}, headers={
            "Authorization": "Bearer link-third", "X-Sync-Device": str(THIRD), "X-Sync-Key": "k3"})
        self.assertEqual(status, 200, made)
        request = self.hub.wait_delivered("LinkSessionRequest", to=B,
                                            match=lambda p: p["sessionId"] == made["sessionId"])[0]
        self.assertIn("ok", request.outcome)
        record = self.session_record(made["sessionId"])
        self.assertEqual(record["endReason"], "no_key", link_lines(self.b)[-10:])
        # Only B's rejection reached the service: no acceptance, and no start of a session.
        self.assertEqual([r for r in self.service.requests()
                          if r["path"] == f"/api/link/sessions/{made['sessionId']}/accept"], [])

    def test_a_connect_the_peer_refuses_answers_with_the_peers_reason(self):
        # The service shows A a key for B, and shows B a fingerprint for A that fits no key of A's.
        key = base64.b64encode(os.urandom(32)).decode()
        self.service.control("POST", "/__test/link/devices", [
            {"deviceId": B, "userId": USER, "publicKey": key},
            {"deviceId": A, "userId": USER, "publicKey": key, "servedFingerprint": "0000000000000000"}])
        # Started, not awaited: the answer needs the hub's "LinkSessionEnded" delivered to A meanwhile.
        outcome = self.a.wait_call(self.a.start_call("link_connect", {"deviceId": B}))
        self.assertEqual(outcome.get("error"), "key_mismatch", (outcome, link_lines(self.a), link_lines(self.b)))
        request = self.hub.wait_delivered("LinkSessionRequest", to=B)[-1]
        ended = self.hub.wait_delivered("LinkSessionEnded", to=A,
                                          match=lambda p: p["sessionId"] == request.payload["sessionId"])[0]
        self.assertEqual(ended.payload["reason"], "key_mismatch")
        record = self.session_record(request.payload["sessionId"])
        self.assertEqual((record["deviceA"], record["deviceB"], record["endReason"]), (A, B, "key_mismatch"))
        # A left nothing marked: a second connect asks the service again and gets the same answer.
        again = self.a.wait_call(self.a.start_call("link_connect", {"deviceId": B}))
        self.assertEqual(again.get("error"), "key_mismatch")
        self.assertEqual(len([r for r in self.service.requests()
                              if r["method"] == "POST" and r["path"] == "/api/link/sessions"
                              and r["headers"].get("x-sync-device") == str(A)]), 2)

    def test_unknown_hub_input_is_refused_with_its_text(self):
        for msg, text in (({"event": "LinkSessionRequest", "payload": {"sessionId": 5}}, "bad_payload: "),
                          ({"event": "LinkSesionAccepted", "payload": {}}, "unknown_event: LinkSesionAccepted"),
                          ({"event": "LinkSignal", "payload": {"sessionId": "x", "fromDeviceId": 1.5,
                                                               "payload": {"t": "offer", "sdp": "v=0"}}},
                           "bad_payload: ")):
            with self.subTest(msg["event"]):
                self.assertTrue(str(self.a.invoke_error("link_signal_in", {"msg": msg})).startswith(text))

    def test_no_relay_errors(self):
        self.assertEqual(self.hub.errors(), [])


if __name__ == "__main__":
    unittest.main()
