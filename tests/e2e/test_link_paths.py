"""The roads a connect between two instances takes when no direct pair comes up: through a TURN server
the service names (the service passes on relay candidates only), through the service's WebSocket relay
when every candidate is lost, and the end of a connect the peer never accepts."""

import time
import unittest

from velorn_e2e.link_pair import published_key
from velorn_e2e.testing import RelayedPairCase, skip_if_unavailable
from velorn_e2e.turn import TurnServer

USER = 73
A, B = 7301, 7302
WAIT = 90          # any one wait of a session; generous for a loaded machine
NOISE_STAGE = 10   # s: the WebRTC stage's bound before the WebSocket relay is tried
# s: the connecting side's wait for the peer's acceptance (45 s by default), shortened for these
# instances; still far above an acceptance's round trip on a loaded machine.
ACCEPT_WAIT = 10


def link_lines(inst) -> list:
    return [line for line in inst.log().splitlines() if "link" in line and "link/drive" not in line]


def candidate(signal: dict):
    """The candidate text of a "LinkSignal" payload, or None for an offer or an answer."""
    inner = signal.get("payload") if isinstance(signal, dict) else None
    if isinstance(inner, dict) and inner.get("t") in ("candidate", "ice"):
        return str(inner.get("candidate", ""))
    return None


RELAY_MARK = " typ relay"
# How a candidate's signal reads in its JSON text (the stand-in's rules test the text).
CANDIDATE_MARKS = ['"t":"candidate"', '"t":"ice"']


def relay_candidate(text: str) -> bool:
    return RELAY_MARK in text


class LinkPaths(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("paths-a", "paths-b")
    keyring = True
    env = {"VELORN_RTC_NETWORKS": "loopback", "VELORN_AUTOMATION_TIMINGS": f"accept_wait={ACCEPT_WAIT * 1000}"}
    turn = None

    @classmethod
    def start_instances(cls):
        with skip_if_unavailable():
            cls.turn = TurnServer().start()
        super().start_instances()
        # A session needs both keys at the service: the cases start once both devices published theirs.
        for device in cls.devices:
            published_key(cls.service, device)

    @classmethod
    def _tear_down(cls, check):
        try:
            super()._tear_down(check)
        finally:
            if cls.turn:
                cls.turn.stop()
                cls.turn = None

    def tearDown(self):
        self.hub.clear_rules()
        self.service.control("POST", "/__test/link/ice", {})  # the default STUN entry again
        # A case that failed half-way leaves no session behind for the next one.
        for s in self.service.control("GET", "/__test/link/sessions"):
            if s["state"] != "ended":
                self.end_at_the_service(s["sessionId"], None)

    # --- helpers ---------------------------------------------------------------------------------
    def diagnostics(self):
        return link_lines(self.a)[-20:], link_lines(self.b)[-20:]

    def wait_state(self, inst, mark: int, session_id: str, state: str, path=None) -> dict:
        try:
            return inst.wait_event("link:session", since=mark, timeout=WAIT,
                                   match=lambda p: p["sessionId"] == session_id and p["state"] == state
                                   and (path is None or p["path"] == path))["payload"]
        except Exception as e:
            self.fail(f"{inst.name}: no {state!r} ({e}); states {self.states(inst, session_id)}; {self.diagnostics()}")

    def requests_of(self, session_id: str, method: str, suffix: str = "") -> list:
        path = f"/api/link/sessions/{session_id}{suffix}"
        return [r for r in self.service.requests() if r["method"] == method and r["path"] == path]

    def end_at_the_service(self, session_id: str, marks) -> None:
        """The service ends the session (as the user's other client would); both sides close it
        (without `marks`: each running side that had it)."""
        status, _ = self.service.call("DELETE", f"/api/link/sessions/{session_id}", {"reason": "user"},
                                      headers={"Authorization": f"Bearer {self.a.token}"})
        self.assertEqual(status, 204)
        for inst in (self.a, self.b):
            if marks is not None:
                self.wait_state(inst, marks[inst.name], session_id, "closed")
            elif inst.driver is not None and self.states(inst, session_id):
                self.wait_state(inst, 0, session_id, "closed")

    def connect(self, passed: str) -> tuple:
        """A connects to B while the service passes on only the candidates `passed` names ("all",
        "relay" or "none"); returns (session id, event marks, the connect's answer)."""
        if passed != "all":
            self.hub.add_rule("LinkSignal", "drop", any_of=CANDIDATE_MARKS,
                              lacks=[RELAY_MARK] if passed == "relay" else None)
        before = self.session_ids()
        marks = {inst.name: inst.event_mark() for inst in (self.a, self.b)}
        outcome = self.a.wait_call(self.a.start_call("link_connect", {"deviceId": B}), timeout=WAIT)
        self.assertTrue(outcome.get("ok"), (outcome, self.diagnostics()))
        return self.new_session(before), marks, outcome

    # --- cases -----------------------------------------------------------------------------------
    def test_1_through_turn_with_relay_candidates_only_the_path_is_relay(self):
        # The service's answer names the TURN server; the instances take it from there.
        self.service.control("POST", "/__test/link/ice", {"iceServers": [self.turn.ice_server()], "turn": True})
        # Relay candidates go out only after the grace for direct pairs, and the WebRTC stage's bound
        # counts from the offer: a loaded machine can leave the relayed pair too little of it. Such an
        # attempt ends on the WebSocket relay, as it should; it is ended and the connect made again.
        tried = []
        for _ in range(3):
            session_id, marks, _ = self.connect("relay")
            first = self.a.wait_event("link:session", since=marks[self.a.name], timeout=WAIT,
                                      match=lambda p: p["sessionId"] == session_id
                                      and p["state"] in ("ready", "ws_fallback"))["payload"]
            tried.append(first["state"])
            if first["state"] == "ready":
                break
            self.end_at_the_service(session_id, marks)
            self.hub.clear_rules()
        self.assertEqual(tried[-1], "ready", (tried, self.diagnostics()))
        for inst in (self.a, self.b):
            with self.subTest(inst.name):
                ready = self.wait_state(inst, marks[inst.name], session_id, "ready")
                self.assertEqual(ready["path"], "relay", (ready, self.diagnostics()))
                seen = self.states(inst, session_id)
                self.assertIn("noise_ctl", seen)
                self.assertNotIn("ws_fallback", seen)
        # Relay candidates went across, nothing else did; the WebSocket relay was never needed.
        passed = [candidate(d.payload) for d in self.hub.delivered
                  if d.event == "LinkSignal" and d.payload.get("sessionId") == session_id and candidate(d.payload)]
        self.assertTrue(passed)
        self.assertTrue(all(relay_candidate(c) for c in passed), passed)
        self.assertEqual(self.requests_of(session_id, "POST", "/ticket"), [])
        self.end_at_the_service(session_id, marks)

    def test_2_a_connect_the_peer_never_accepts_ends_with_timeout(self):
        # B never hears of the session.
        self.hub.add_rule("LinkSessionRequest", "drop", to=B)
        before = self.session_ids()
        outcome = self.a.wait_call(self.a.start_call("link_connect", {"deviceId": B}), timeout=ACCEPT_WAIT + WAIT)
        self.assertEqual(outcome.get("error"), "peer_offline", (outcome, self.diagnostics()))
        session_id = self.new_session(before)
        record = self.session_record(session_id, ended=True, timeout=WAIT)
        self.assertEqual(record["endReason"], "timeout")
        deletes = self.requests_of(session_id, "DELETE")
        self.assertEqual([d["json"] for d in deletes], [{"reason": "timeout"}])
        created = [r for r in self.service.requests() if r["method"] == "POST" and r["path"] == "/api/link/sessions"
                   and r["headers"].get("x-sync-device") == str(A)][-1]
        self.assertGreaterEqual(deletes[0]["time"] - created["time"], ACCEPT_WAIT * 1000 - 100)
        self.assertEqual(self.requests_of(session_id, "POST", "/accept"), [])
        # Nothing of it is left: the next connect asks the service again, the peer accepts, and a
        # session comes up (on a loaded machine it may be the relay's, so either road counts).
        self.hub.clear_rules()
        session_id, marks, _ = self.connect("all")
        self.assertEqual(len(self.requests_of(session_id, "POST", "/accept")), 1)
        for inst in (self.a, self.b):
            inst.wait_event("link:session", since=marks[inst.name], timeout=WAIT,
                            match=lambda p: p["sessionId"] == session_id and p["state"] in ("ready", "ws_fallback"))
        self.end_at_the_service(session_id, marks)

    def test_3_every_candidate_dropped_falls_back_to_the_websocket_relay_and_quitting_ends_it(self):
        # Last: A quits at the end, with the relayed session up.
        session_id, marks, _ = self.connect("none")
        created = [r for r in self.service.requests()
                   if r["method"] == "POST" and r["path"] == "/api/link/sessions"][-1]
        for inst, device in ((self.a, A), (self.b, B)):
            with self.subTest(inst.name):
                # "ws_fallback" while the relay is reached, again with the path once Noise is done on it.
                self.wait_state(inst, marks[inst.name], session_id, "ws_fallback", path="ws")
                seen = self.states(inst, session_id)
                self.assertNotIn("ready", seen)
                self.assertIn("ice", seen)
                # A fresh ticket of its own, asked for only once the WebRTC stage had run out.
                tickets = [r for r in self.requests_of(session_id, "POST", "/ticket")
                           if r["headers"].get("x-sync-device") == str(device)]
                self.assertTrue(tickets, self.diagnostics())
                self.assertGreaterEqual(tickets[0]["time"] - created["time"], NOISE_STAGE * 1000 - 100)
        relay = [r for r in self.service.requests() if r["path"] == "/api/link/relay"]
        self.assertGreaterEqual(len(relay), 2, relay)
        # The relay carries the session, but it is too weak for files.
        sending = self.a.folder("home") / "Downloads"
        sending.mkdir(exist_ok=True)
        (sending / "weak.txt").write_text("not over the relay\n")
        self.assertEqual(self.a.invoke_error("link_files_offer", {"deviceId": B, "paths": [str(sending / "weak.txt")]}),
                         "transport_too_weak")
        self.assertEqual(self.states(self.a, session_id)[-1], "ws_fallback")
        self.assertEqual(self.hub.errors(), [])
        # Quitting ends the relayed session at the service.
        self.a.stop()
        record = self.session_record(session_id, ended=True, timeout=WAIT)
        self.assertEqual(record["endReason"], "shutdown")
        ended_by_a = [r["json"] for r in self.requests_of(session_id, "DELETE")
                      if r["headers"].get("x-sync-device") == str(A)]
        self.assertEqual(ended_by_a, [{"reason": "shutdown"}])
        self.wait_state(self.b, marks[self.b.name], session_id, "closed")


if __name__ == "__main__":
    unittest.main()
