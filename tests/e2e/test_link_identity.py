"""Two instances, each with its own keyring, link with the identity keys they keep there: each publishes
its public key, the stand-in hands it to the other in the session records, a connect reaches "ready" on
both sides, a wrong key from the service is refused, signing out closes the session on both sides,
and quitting ends the session."""

import base64
import hashlib
import json
import os
import time
import unittest

from velorn_e2e.testing import RelayedPairCase

USER = 71
A, B = 7101, 7102
STATES = ["signaling", "ice", "dtls", "noise_ctl", "ready"]
WAIT = 45


def fp16(key_b64: str) -> str:
    return hashlib.sha256(base64.b64decode(key_b64)).digest()[:8].hex()


def link_lines(inst) -> list:
    return [line for line in inst.log().splitlines()
            if ("link" in line or "kvm" in line) and "link rtc" not in line and "link/drive" not in line]


class LinkIdentity(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("ident-a", "ident-b")
    keyring = True
    # Candidates on loopback only: the only other IPv4 address of a test host may be no private one
    # (a pair between two such addresses is "srflx"), and the path checked is the host one.
    env = {"VELORN_RTC_NETWORKS": "loopback"}

    def published(self, device: int) -> dict:
        """The last publication of `device`, once there is one."""
        entry = None
        deadline = time.monotonic() + WAIT
        while entry is None:
            puts = [r for r in self.service.requests()
                    if r["method"] == "PUT" and r["path"] == "/api/kvm/devices/self"
                    and r["headers"].get("x-sync-device") == str(device) and r.get("status") == 200]
            if puts:
                entry = puts[-1]
            elif time.monotonic() > deadline:
                inst = self.a if device == A else self.b
                self.fail(f"{device} published nothing: {link_lines(inst)[-20:]}")
            else:
                time.sleep(0.2)
        return entry

    def connect(self, inst, peer: int) -> dict:
        # Started, not awaited: the acceptance comes back through the harness's hub.
        return inst.wait_call(inst.start_call("link_connect", {"deviceId": peer}), timeout=WAIT)

    def test_1_each_publishes_its_own_key_and_lists_the_other(self):
        keys = {}
        for inst, device in ((self.a, A), (self.b, B)):
            with self.subTest(inst.name):
                put = self.published(device)
                # One credential set: the token with the device id, never the device key beside it.
                self.assertTrue(put["headers"].get("authorization", "").startswith("Bearer "))
                self.assertNotIn("x-sync-key", put["headers"])
                key = put["json"]["publicKey"]
                self.assertEqual(len(base64.b64decode(key, validate=True)), 32)
                keys[device] = key
                # The key is kept sealed under the keyring's key: no key file was needed.
                self.assertFalse((inst.config_dir / "user.key").exists())
                stored = json.loads((inst.data_dir / "secrets.json").read_text())
                self.assertIn(f"kvm/device-{device}", stored["entries"])
                self.assertNotIn(key, (inst.data_dir / "secrets.json").read_text())
        self.assertNotEqual(keys[A], keys[B])
        listed = {}
        for inst in (self.a, self.b):
            # The list says how this device's own record stands at the service: published, once its
            # PUT has been answered.
            deadline = time.monotonic() + WAIT
            while True:
                answer = inst.invoke("link_devices", {"refresh": True})
                if answer["publish"]["state"] == "ok" or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(sorted(answer), ["devices", "publish"])
            publish = answer["publish"]
            self.assertEqual(publish, {"state": "ok", "at": publish["at"], "error": None}, inst.name)
            self.assertIsInstance(publish["at"], int)
            self.assertLessEqual(publish["at"], int(time.time() * 1000))
            listed[inst.name] = {d["deviceId"]: d for d in answer["devices"]}
        self.assertIn(B, listed[self.a.name])
        self.assertIn(A, listed[self.b.name])

    def test_2_a_wrong_key_from_the_service_is_refused_without_a_relay(self):
        # The service shows A a key for B that B does not hold (its fingerprint fits the wrong key).
        wrong = base64.b64encode(os.urandom(32)).decode()
        self.service.control("POST", "/__test/link/devices", {"deviceId": B, "userId": USER, "publicKey": wrong,
                                                             "name": "ident-b"})
        try:
            before = self.session_ids()
            marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
            logged = len(self.service.requests())
            self.connect(self.a, B)
            session_id = self.new_session(before)
            record = self.session_record(session_id, ended=True, timeout=WAIT)
            self.assertEqual(record["endReason"], "key_mismatch", (link_lines(self.a)[-15:], link_lines(self.b)[-15:]))
            detecting = [inst for inst in (self.a, self.b) if "kimlik doğrulanamadı" in inst.log()]
            self.assertTrue(detecting, (link_lines(self.a)[-15:], link_lines(self.b)[-15:]))
            for inst in detecting:
                closed = inst.wait_event("link:session", since=marks[inst.name], timeout=WAIT,
                                         match=lambda p: p["sessionId"] == session_id and p["state"] == "closed")
                self.assertEqual(closed["payload"]["state"], "closed")
                self.assertNotIn("ready", self.states(inst, session_id))
                self.assertFalse([line for line in inst.log().splitlines() if "son çare yol" in line], inst.name)
            # Nobody reached the relay with the session's tickets: the session is over.
            relay = [r for r in self.service.requests()[logged:] if r["path"] == "/api/link/relay"]
            self.assertEqual(relay, [], (link_lines(self.a)[-25:], link_lines(self.b)[-25:]))
        finally:
            # From now on the service shows B's own published key again.
            self.service.control("POST", "/__test/link/devices", {
                "deviceId": B, "userId": USER, "publicKey": self.published(B)["json"]["publicKey"],
                "name": "ident-b"})

    def test_3_a_connect_reaches_ready_on_both_sides(self):
        before = self.session_ids()
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        outcome = self.connect(self.a, B)
        self.assertTrue(outcome.get("ok"), (outcome, link_lines(self.a)[-15:], link_lines(self.b)[-15:]))
        session_id = self.new_session(before)
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                ready = inst.wait_event("link:session", since=marks[inst.name], timeout=WAIT,
                                        match=lambda p: p["sessionId"] == session_id and p["state"] == "ready")
                # A direct pair on loopback, even where one side met the other's address first as a
                # peer-reflexive candidate.
                self.assertEqual(ready["payload"]["path"], "host", (link_lines(self.a)[-15:], link_lines(self.b)[-15:]))
                seen = self.states(inst, session_id)
                self.assertEqual(seen[-1], "ready", seen)
                self.assertEqual([s for s in STATES if s in seen], seen, seen)  # in the order given
                self.assertIn("noise_ctl", seen)
        # The keys each side checked are the ones the other published.
        info = self.service.call("GET", f"/api/link/sessions/{session_id}", headers={
            "Authorization": f"Bearer {self.b.token}", "X-Sync-Device": str(B)})
        self.assertEqual(info[0], 200, info)
        self.assertEqual(info[1]["peerPublicKey"], self.published(A)["json"]["publicKey"])
        self.assertEqual(info[1]["peerKeyFingerprint"], fp16(self.published(A)["json"]["publicKey"]))
        self.__class__.ready_session = session_id

    def test_3_b_bad_hub_input_is_refused_and_leaves_the_session_ready(self):
        session_id = getattr(self.__class__, "ready_session", None)
        if session_id is None:
            self.skipTest("no session reached ready")
        mark = self.a.event_mark()
        # The compact text of {"t":"offer","sdp":"..."} is 22 bytes plus the SDP; 16,384 bytes pass.
        oversized = {"t": "offer", "sdp": "v" * (16_385 - 22)}
        offer = {"t": "offer", "sdp": "v=0"}
        cases = (
            ("float device id", "LinkSignal", {"sessionId": session_id, "fromDeviceId": B + 0.5, "payload": offer},
             f"bad_payload: invalid type: floating point `{B + 0.5}`, expected i64"),
            ("misspelt event", "LinkSignall", {"sessionId": session_id}, "unknown_event: LinkSignall"),
            ("missing member", "LinkSessionEnded", {"sessionId": session_id}, "bad_payload: missing field `reason`"),
            ("oversized signal", "LinkSignal", {"sessionId": session_id, "fromDeviceId": B, "payload": oversized},
             "bad_signal"),
            ("member not in the session", "LinkSignal", {"sessionId": session_id, "fromDeviceId": A + 2,
                                                         "payload": offer}, "not_member"),
        )
        for name, event, payload, error in cases:
            with self.subTest(name):
                got = self.a.invoke_error("link_signal_in", {"msg": {"event": event, "payload": payload}})
                self.assertEqual(got, error)
        # None of it reached the session: no state change, still on its direct path.
        changed = [e["payload"] for e in self.a.events()[mark:]
                   if e["name"] == "link:session" and e["payload"].get("sessionId") == session_id]
        self.assertEqual(changed, [])
        self.assertEqual(self.states(self.a, session_id)[-1], "ready")

    def test_3_c_signing_out_closes_the_session_on_both_sides(self):
        session_id = getattr(self.__class__, "ready_session", None)
        if session_id is None:
            self.skipTest("no session reached ready")
        self.__class__.ready_session = None
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        self.assertTrue(self.a.invoke("auth_token_clear"))
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                inst.wait_event("link:session", since=marks[inst.name], timeout=WAIT,
                                match=lambda p: p["sessionId"] == session_id and p["state"] == "closed")
        self.session_record(session_id, ended=True, timeout=WAIT)
        # A signs in again and links anew for the cases after this one.
        token = f"ident-{A}-again"
        self.service.add_users({"token": token, "userId": USER})
        # As a sign-in does: the session token, then the device's own credentials with it.
        self.assertEqual(self.a.invoke("auth_token_set", {"token": token}), "stored")
        self.a.invoke("sync_rekey", {"token": token, "api": self.service.base_url, "deviceId": A})
        self.a.token = token
        before = self.session_ids()
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        outcome = self.connect(self.a, B)
        self.assertTrue(outcome.get("ok"), (outcome, link_lines(self.a)[-15:]))
        again = self.new_session(before)
        for inst in (self.a, self.b):
            inst.wait_event("link:session", since=marks[inst.name], timeout=WAIT,
                            match=lambda p: p["sessionId"] == again and p["state"] == "ready")
        self.__class__.ready_session = again

    def test_4_quitting_ends_the_session(self):
        session_id = getattr(self.__class__, "ready_session", None)
        if session_id is None:
            self.skipTest("no session reached ready")
        mark = self.b.event_mark()
        self.a.stop()
        record = self.session_record(session_id, ended=True, timeout=WAIT)
        self.assertEqual(record["endReason"], "shutdown")
        closed = self.b.wait_event("link:session", since=mark, timeout=WAIT,
                                   match=lambda p: p["sessionId"] == session_id and p["state"] == "closed")
        self.assertEqual(closed["payload"]["state"], "closed")


if __name__ == "__main__":
    unittest.main()
