"""The link indicator in a running instance: while A uses B (B accepted A's files channel), B shows
the indicator window with A's name, however hostile, as plain text; the window's page reaches no host
over the network and cannot be navigated away from the application's own origin; its dot pulses in
steps with no animation drawing between them; dragged, it keeps its new place in its position file;
its Stop button cuts every channel and link, with one "stop" audit line."""

import json
import shutil
import subprocess
import time

from velorn_e2e.errors import HarnessError
from velorn_e2e.link_pair import connect_ready
from velorn_e2e.net_probe import CountingListener, bare_webkit_reaches, insert_script, probe_page
from velorn_e2e.testing import RelayedPairCase
from velorn_e2e.x11_windows import wait_windows

USER = 75
A, B = 7501, 7502
WAIT = 45
# A device name chosen by the peer: markup, a script-ending quote and the two JavaScript line breaks.
HOSTILE = "Eve\u2028\u2029\"</script><img src=x onerror=\"window.__pwned=1\">');window.__pwned=2;//"


class LinkIndicator(RelayedPairCase):
    user = USER
    devices = (A, B)
    names = ("ind-a", "ind-b")
    device_names = (HOSTILE, None)
    keyring = True
    granted = ("files",)
    env = {"VELORN_RTC_NETWORKS": "loopback"}

    @staticmethod
    def audit(inst) -> list:
        found = list(inst.data_dir.rglob("link_audit.jsonl"))
        if not found:
            return []
        return [json.loads(line) for line in found[0].read_text().split("\n") if line.strip()]

    def indicator(self, body, *args):
        """Runs `body` in B's indicator page."""
        self.b.switch_to_page("/link-indicator.html", timeout=WAIT)
        try:
            return self.b.script(body, *args)
        finally:
            self.b.switch_to_main()

    def shown_indicator(self) -> int:
        """The indicator's window as the display shows it; when it is not there, what the display and
        the application held."""
        try:
            found = wait_windows(self.display, "^Velorn · Vevur Edev göstergesi$", pid=self.b.pid, visible=True,
                                 timeout=WAIT)
        except HarnessError as e:
            said = [line for line in self.b.log().splitlines() if "göstergesi" in line or "gösterge " in line]
            self.fail(f"{e}\nB's indicator log lines: {said}\nB's indicator events: "
                      f"{[event['payload'] for event in self.b.events('link:indicator')]}")
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_indicator_shows_the_peer_keeps_its_page_and_stops_everything(self):
        connect_ready(self.service, self.a, self.b, timeout=WAIT)
        downloads = self.a.folder("home") / "Downloads"
        downloads.mkdir(exist_ok=True)
        path = downloads / "held.txt"
        path.write_text("held\n")
        mark = self.b.event_mark()
        self.a.invoke("link_files_offer", {"deviceId": B, "paths": [str(path)]})
        state = self.b.wait_event("link:indicator", since=mark, timeout=WAIT, match=lambda p: p["active"])
        name = state["payload"]["rows"][0]["name"]
        self.assertIn("</script>", name)

        # The name arrives as text: the page shows its line breaks as codes, cut to the indicator's
        # width, and ran none of it.
        shown = self.indicator(
            "return {text: document.getElementById('text').textContent,"
            " imgs: document.getElementsByTagName('img').length, pwned: window.__pwned || 0,"
            " stop: document.getElementById('stop').textContent};")
        self.assertEqual(shown["imgs"], 0)
        self.assertEqual(shown["pwned"], 0)
        self.assertIn('Eve<U+2028><U+2029>"</scr', shown["text"])
        self.assertIn(shown["stop"], ("Stop", "Durdur"))

        # The dot pulses in steps a timer sets, under three a second, with no animation keeping the
        # page drawing at the display's rate in between.
        self.indicator("""const dot = document.getElementById('dot');
                          window.__steps = [];
                          new MutationObserver(() => window.__steps.push([performance.now(), dot.style.opacity]))
                            .observe(dot, {attributes: true, attributeFilter: ['style']});
                          return 1;""")
        deadline = time.monotonic() + WAIT
        while len(steps := self.indicator("return window.__steps;")) < 9:
            self.assertLess(time.monotonic(), deadline, steps)
            time.sleep(0.1)
        self.assertEqual(self.indicator("return document.getAnimations().length;"), 0)
        levels = [float(o) for _, o in steps[:9]]
        self.assertEqual(sorted(set(levels)), [0.35, 0.675, 1.0], levels)
        for before, after in zip(levels, levels[1:]):
            self.assertAlmostEqual(abs(after - before), 0.325, places=3, msg=levels)
        gaps = [b - a for (a, _), (b, _) in zip(steps, steps[1:9])]
        self.assertGreaterEqual(min(gaps), 300, gaps)
        self.assertLessEqual(max(gaps), 2000, gaps)

        # The indicator's page reaches no host over the network, by no way a page has: the listeners
        # accept nothing (the requests are refused on the pages' road, which here is the harness's way
        # to the stand-in for the pages' hub connection: it refuses every destination but the service),
        # while the same ways out from a bare WebKit page reach them.
        v4, v6 = CountingListener("127.0.0.1"), CountingListener("::1")
        self.addCleanup(v4.close)
        self.addCleanup(v6.close)
        ways = [f"http://127.0.0.1:{v4.port}", f"http://[::1]:{v6.port}", f"http://localhost:{v4.port}"]
        pictures = [f"https://127.0.0.1:{v4.port}", f"https://[::1]:{v6.port}"]
        self.indicator(insert_script(ways + pictures) + "return 1;")
        for host in (f"127.0.0.1:{v4.port}", f"[::1]:{v6.port}"):
            self.b.page_relay.wait_refused(host, timeout=WAIT)
        self.assertEqual((v4.accepted(), v6.accepted()), (0, 0), (v4.lines(), v6.lines()))
        self.assertTrue(bare_webkit_reaches(self.display, v4, probe_page(ways)))

        # Another origin, another page of the application's own origin: both refused, the page stays.
        for target in ("https://evil.test/link-indicator.html", "velorn-app://localhost/index.html"):
            self.indicator("location.href = arguments[0]; return 1;", target)
            self.b.wait_log("link göstergesi: gezinme reddedildi: " + target, timeout=WAIT)
            here = self.indicator("return location.href;")
            self.assertTrue(here.startswith("velorn-app://localhost/link-indicator.html?s="), here)

        # The strip is its own handle: dragged by the mouse, it stays where it was left, in its position file.
        if shutil.which("xdotool"):
            env = {**self.display.client_env(), "PATH": "/usr/bin:/bin"}
            xdo = lambda *args: subprocess.run(["xdotool", *args], check=True, timeout=30, env=env,
                                                capture_output=True, text=True).stdout
            window = str(self.shown_indicator())
            geometry = xdo("getwindowgeometry", "--shell", window)
            at = dict(line.split("=") for line in geometry.split())
            x, y = int(at["X"]), int(at["Y"])
            xdo("mousemove", str(x + 14), str(y + 18), "mousedown", "1")
            xdo("mousemove", str(x + 14 - 150), str(y + 18 - 200))
            xdo("mousemove", str(x + 14 - 300), str(y + 18 - 400), "mouseup", "1")
            saved = self.b.data_dir / "link_indicator.json"
            deadline = time.monotonic() + WAIT
            while time.monotonic() < deadline:
                position = json.loads(saved.read_text()) if saved.exists() else {}
                if position.get("x") == x - 300:
                    break
                time.sleep(0.05)
            self.assertEqual((position.get("x"), position.get("y")), (x - 300, y - 400))

        # The Stop button: every channel and link of B cut, audited once as "stop".
        audited = len(self.audit(self.b))
        mark_a, mark_b = self.a.event_mark(), self.b.event_mark()
        self.indicator("document.getElementById('stop').click(); return 1;")
        self.b.wait_event("link:indicator", since=mark_b, timeout=WAIT, match=lambda p: not p["active"])
        self.b.wait_log("link acil durdurma (indicator)", timeout=WAIT)
        for inst, mark in ((self.a, mark_a), (self.b, mark_b)):
            inst.wait_event("link:session", since=mark, timeout=WAIT, match=lambda p: p.get("state") == "closed")
        self.assertEqual(self.b.invoke("link_status")["sessions"], [])
        stops = [r for r in self.audit(self.b)[audited:] if r.get("event") in ("stop", "emergency")]
        self.assertEqual([(r["event"], r.get("reason")) for r in stops], [("stop", "indicator")])
