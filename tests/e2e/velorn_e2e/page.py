"""The main window as a person uses it: elements found by their role and accessible name, clicked and
typed into through WebDriver actions (real pointer and key events), waited for as the page changes
(a mutation observer in the page, never a sleep), and screenshots of each road's result.

```python
page = Page(inst)
page.go("Eşitleme")                                   # the sidebar link of that name
page.type("textbox", "E-posta ya da kullanıcı adı", "ayse")
page.click("button", "Giriş yap")
page.wait("heading", "Giriş yapıldı: ayse")
page.wait_text("status", "Eşitleme cihazı olarak kayıtlı", within=page.find("region", "Bu bilgisayar"))
page.keys(Keys.TAB, Keys.ENTER)                        # keyboard only
page.screenshot("account-signed-in")                   # build/e2e-screens/<module>/<name>-1280x720.png, -1920x1080
```

Roles are the implicit ARIA roles of the elements (button, link, heading, textbox, checkbox, radio,
list, listitem, navigation, main, region, form, dialog, progressbar, img, status, alert, group,
spinbutton, slider) or their explicit `role`; names follow the accessible-name rules the page relies on
(aria-labelledby, aria-label, a label's text, the text inside, title). A name matches exactly, or as
a substring with `exact=False`. Elements that are hidden (display:none, hidden, aria-hidden, a closed
dialog) are never found."""

import os
import re
import subprocess
import time
from pathlib import Path

from .errors import HarnessError

SOURCE_DIR = Path(__file__).resolve().parents[3]

# Finds the elements of a role and name, in document order; runs in the page.
_FIND = r"""
const [role, name, exact, within, text] = arguments;
const norm = (s) => (s || "").replace(/\s+/g, " ").trim();
const hidden = (el) => {
  for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
    if (e.hidden || e.getAttribute("aria-hidden") === "true") return true;
    if (e.tagName === "DIALOG" && !e.open) return true;
    const cs = getComputedStyle(e);
    if (cs.display === "none" || cs.visibility === "hidden") return true;
  }
  return false;
};
const roleOf = (el) => {
  const r = el.getAttribute("role");
  if (r) return r.split(/\s+/)[0];
  const t = el.tagName.toLowerCase();
  if (t === "button") return "button";
  if (t === "a" && el.hasAttribute("href")) return "link";
  if (/^h[1-6]$/.test(t)) return "heading";
  if (t === "textarea") return "textbox";
  if (t === "select") return "combobox";
  if (t === "input") {
    const type = (el.getAttribute("type") || "text").toLowerCase();
    if (["button", "submit", "reset"].includes(type)) return "button";
    if (type === "checkbox") return "checkbox";
    if (type === "radio") return "radio";
    if (type === "number") return "spinbutton";
    if (type === "range") return "slider";
    if (["text", "url", "email", "password", "search", "tel"].includes(type)) return "textbox";
    return null;
  }
  if (t === "ul" || t === "ol") return "list";
  if (t === "li") return "listitem";
  if (t === "nav") return "navigation";
  if (t === "main") return "main";
  if (t === "dialog") return "dialog";
  if (t === "fieldset") return "group";
  if (t === "progress") return "progressbar";
  if (t === "section" && (el.hasAttribute("aria-label") || el.hasAttribute("aria-labelledby"))) return "region";
  if (t === "form" && (el.hasAttribute("aria-label") || el.hasAttribute("aria-labelledby"))) return "form";
  if (t === "img") return "img";
  return null;
};
const textOf = (el) => {
  if (el.nodeType === 3) return el.textContent;
  if (el.nodeType !== 1 || hidden(el)) return "";
  if (el.getAttribute("aria-label")) return el.getAttribute("aria-label");
  return [...el.childNodes].map(textOf).join("");
};
const FROM_CONTENT = new Set(["button", "link", "heading", "listitem", "checkbox", "radio", "tab", "option", "menuitem", "cell", "status", "alert"]);
const nameOf = (el) => {
  const by = el.getAttribute("aria-labelledby");
  if (by) return norm(by.split(/\s+/).map((id) => { const e = document.getElementById(id); return e ? textOf(e) : ""; }).join(" "));
  if (el.getAttribute("aria-label")) return norm(el.getAttribute("aria-label"));
  if (el.id && ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName)) {
    const label = document.querySelector(`label[for="${CSS.escape(el.id)}"]`);
    if (label) return norm(textOf(label));
  }
  const around = el.closest("label");
  if (around && around !== el) return norm(textOf(around));
  if (FROM_CONTENT.has(roleOf(el))) { const t = norm(textOf(el)); if (t) return t; }
  return norm(el.getAttribute("title") || el.getAttribute("placeholder") || "");
};
const scope = within || document;
const all = [...scope.querySelectorAll("*")].filter((el) => roleOf(el) === role && !hidden(el));
const want = name === null ? null : norm(name);
const named = all.filter((el) => want === null || (exact ? nameOf(el) === want : nameOf(el).includes(want)));
return text ? named.filter((el) => norm(textOf(el)).includes(norm(text))) : named;
"""

# Resolves with the first match once there is one: looked for now and after every change of the page.
# With `focus`, with the focused element too, as it is when the match is first seen: in the same turn of
# the page's event loop as the change that brought it, before any later frame or timer of the page's.
_WAIT = r"""
const done = arguments[arguments.length - 1];
const [role, name, exact, within, timeoutMs, gone, text, focus] = arguments;
const find = () => (function () { %s }).apply(null, [role, name, exact, within, text]);
const ready = () => { const f = find(); return gone ? (f.length === 0 ? [true] : null) : (f.length ? f : null); };
const answer = (el) => focus ? [el, document.activeElement] : el;
let found = ready();
if (found) { done(answer(found[0])); return; }
const observer = new MutationObserver(() => {
  found = ready();
  if (found) { observer.disconnect(); clearTimeout(timer); done(answer(found[0])); }
});
observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
const timer = setTimeout(() => { observer.disconnect(); done(null); }, timeoutMs);
""" % _FIND

# Resolves once the element's text (or the predicate's test) holds; the same observer.
_WAIT_TEXT = r"""
const done = arguments[arguments.length - 1];
const [el, text, exact, timeoutMs] = arguments;
const norm = (s) => (s || "").replace(/\s+/g, " ").trim();
const holds = () => exact ? norm(el.textContent) === norm(text) : norm(el.textContent).includes(norm(text));
if (holds()) { done(norm(el.textContent)); return; }
const observer = new MutationObserver(() => {
  if (holds()) { observer.disconnect(); clearTimeout(timer); done(norm(el.textContent)); }
});
observer.observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
const timer = setTimeout(() => { observer.disconnect(); done(null); }, timeoutMs);
"""

# What a person would call a broken layout in the part of the page they see: a control's label cut
# (text running out of a box that clips it, an ellipsis on a control's own label), a row of a fixed
# height whose content is cut at its bottom, text running out of the box it is drawn in, and two
# controls or two runs of text drawn over each other. Only what is on the screen counts: whatever a
# scrolling box or the window keeps out of view is left out; with a modal dialog open only the dialog.
# Returns [description, problem] pairs, at most 20.
_LAYOUT = r"""
const out = [];
const modal = [...document.querySelectorAll("dialog")].find((d) => d.open && d.matches(":modal"));
const root = modal || document.getElementById("app");
const say = (el) => el.tagName.toLowerCase() + (typeof el.className === "string" && el.className.trim() ? "." + el.className.trim().split(/\s+/).join(".") : "") +
  " " + JSON.stringify((el.getAttribute("aria-label") || el.textContent || "").replace(/\s+/g, " ").trim().slice(0, 50));
const hidden = (el) => {
  for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
    if (e.classList.contains("visually-hidden") || e.getAttribute("aria-hidden") === "true") return true;
    const cs = getComputedStyle(e);
    if (cs.display === "none" || cs.visibility === "hidden" || parseFloat(cs.opacity) === 0) return true;
  }
  return false;
};
// The part of the window an element is seen in: the window cut by every ancestor that clips.
const seenBox = (el, self = false) => {
  let box = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  for (let a = self ? el : el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === "visible" && s.overflowY === "visible") continue;
    const b = a.getBoundingClientRect();
    box = { left: Math.max(box.left, b.left), top: Math.max(box.top, b.top), right: Math.min(box.right, b.right), bottom: Math.min(box.bottom, b.bottom) };
  }
  return box;
};
const within = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
const CONTROL = "button, a[href], input:not([type=hidden]), select, textarea, [role=tab], [role=switch], [role=checkbox], summary";
const els = [...root.querySelectorAll("*")].filter((el) => {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && !hidden(el);
});
const seen = new Map();
for (const el of els) {
  const r = el.getBoundingClientRect();
  const box = seenBox(el);
  if (r.right <= box.left || r.left >= box.right || r.bottom <= box.top || r.top >= box.bottom) continue;
  seen.set(el, box);
}
const report = (el, what) => { if (out.length < 20) out.push([say(el), what]); };
for (const [el] of seen) {
  const cs = getComputedStyle(el);
  const clipsX = cs.overflowX === "hidden" || cs.overflowX === "clip";
  const clipsY = cs.overflowY === "hidden" || cs.overflowY === "clip";
  const text = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  // A name from outside (isolated in a bdi) may be cut with an ellipsis; a control's own label may not.
  const ownLabel = el.matches(CONTROL) && !el.querySelector("bdi") && !el.closest("bdi");
  // The engine's scroll width misses text an ellipsis cuts in a shrunk box: the text's own extent counts too.
  let wide = el.scrollWidth;
  if (clipsX && (text || ownLabel)) {
    const range = document.createRange();
    range.selectNodeContents(el);
    wide = Math.max(wide, Math.ceil(range.getBoundingClientRect().width + parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight)));
  }
  if (clipsX && wide > el.clientWidth + 1 && (cs.textOverflow !== "ellipsis" || ownLabel) && (text || ownLabel))
    report(el, `its text is cut at the side (${wide} px in ${el.clientWidth})`);
  // A control cut by a box that clips without scrolling: part of it is never seen, however one scrolls.
  if (el.matches(CONTROL)) {
    const r = el.getBoundingClientRect();
    for (let a = el.parentElement; a && a !== root.parentElement; a = a.parentElement) {
      const s = getComputedStyle(a);
      const b = a.getBoundingClientRect();
      const cutX = (s.overflowX === "hidden" || s.overflowX === "clip") && (r.left < b.left - 1 || r.right > b.right + 1);
      const cutY = (s.overflowY === "hidden" || s.overflowY === "clip") && (r.top < b.top - 1 || r.bottom > b.bottom + 1);
      if (cutX || cutY) { report(el, `it is cut ${cutX ? "at the side" : "at the top or bottom"} by ${say(a)}`); break; }
    }
  }
  if (el.classList.contains("vlist-row") && el.scrollHeight > el.clientHeight + 1)
    report(el, `the row's content is cut at its bottom (${el.scrollHeight} px in ${el.clientHeight})`);
}
// Text runs: each line box of each text node, checked against the box that draws it (the nearest
// ancestor with a border or a background) and against each other.
const runs = [];
const drawnIn = (el) => {
  for (let a = el; a && a !== root.parentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (parseFloat(s.borderTopWidth) > 0 || parseFloat(s.borderLeftWidth) > 0 || !/rgba\(0, 0, 0, 0\)|transparent/.test(s.backgroundColor)) return a;
  }
  return null;
};
// A line is taken as far as it is seen: what its own box or an ancestor clips is not drawn.
for (const [el] of seen) {
  const box = seenBox(el, true);
  for (const n of el.childNodes) {
    if (n.nodeType !== 3 || !n.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const lines = [...range.getClientRects()]
      .map((q) => ({ left: Math.max(q.left, box.left), right: Math.min(q.right, box.right), top: Math.max(q.top, box.top), bottom: Math.min(q.bottom, box.bottom) }))
      .filter((q) => q.right - q.left > 1 && q.bottom - q.top > 1);
    if (!lines.length) continue;
    const frame = drawnIn(el);
    if (frame && frame !== el) {
      const f = frame.getBoundingClientRect();
      const whole = { left: Math.min(...lines.map((q) => q.left)), right: Math.max(...lines.map((q) => q.right)), top: Math.min(...lines.map((q) => q.top)), bottom: Math.max(...lines.map((q) => q.bottom)) };
      const sideways = whole.left < f.left - 1 || whole.right > f.right + 1;
      if (sideways && getComputedStyle(frame).overflowX === "visible") report(el, `its text runs out of ${say(frame)} sideways`);
    }
    for (const q of lines) runs.push({ el, q });
  }
}
// A header that stays (sticky or fixed) is drawn over what scrolls under it, as it should be.
const layerOf = (el) => {
  for (let a = el; a && a !== root; a = a.parentElement) if (/sticky|fixed/.test(getComputedStyle(a).position)) return a;
  return root;
};
const overlaps = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 2 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 2;
for (let i = 0; i < runs.length && out.length < 20; i++)
  for (let j = i + 1; j < runs.length; j++) {
    const a = runs[i], b = runs[j];
    if (a.el === b.el || !overlaps(a.q, b.q) || layerOf(a.el) !== layerOf(b.el)) continue;
    report(a.el, `its text is drawn over the text of ${say(b.el)}`);
    break;
  }
const shownPart = (el) => {
  const r = el.getBoundingClientRect(), box = seen.get(el);
  return { left: Math.max(r.left, box.left), right: Math.min(r.right, box.right), top: Math.max(r.top, box.top), bottom: Math.min(r.bottom, box.bottom) };
};
const controls = [...seen.keys()].filter((el) => el.matches(CONTROL));
for (let i = 0; i < controls.length && out.length < 20; i++)
  for (let j = i + 1; j < controls.length; j++) {
    const a = controls[i], b = controls[j];
    if (a.contains(b) || b.contains(a) || layerOf(a) !== layerOf(b)) continue;
    if (!overlaps(shownPart(a), shownPart(b))) continue;
    report(a, `it is drawn over ${say(b)}`);
    break;
  }
return out;
"""


# Where the focus is and whether a person sees it: the focused element's outline (width, style, colour
# not transparent), and the ring's whole rectangle (the box grown by offset and width) inside the window
# and inside every ancestor that clips its content. Returns [description, problem or null].
_FOCUS = r"""
const el = document.activeElement;
if (!el || el === document.body) return ["body", "nothing has the focus"];
const cs = getComputedStyle(el);
const what = el.tagName.toLowerCase() + (el.getAttribute("role") ? "[role=" + el.getAttribute("role") + "]" : "") +
  " " + JSON.stringify((el.getAttribute("aria-label") || el.textContent || "").replace(/\s+/g, " ").trim().slice(0, 60));
const width = parseFloat(cs.outlineWidth) || 0;
if (cs.outlineStyle === "none" || width < 2 || /rgba\(.*,\s*0\)$/.test(cs.outlineColor) || cs.outlineColor === "transparent")
  return [what, "no visible outline (" + cs.outlineStyle + " " + cs.outlineWidth + " " + cs.outlineColor + ")"];
const grow = width + (parseFloat(cs.outlineOffset) || 0);
const r = el.getBoundingClientRect();
const ring = { left: r.left - grow, right: r.right + grow, top: r.top - grow, bottom: r.bottom + grow };
// The engine scrolls a text field only as far as its caret: below that line it may stay out of view.
const field = el.tagName === "TEXTAREA";
const inside = (box, name) => {
  const cut = [];
  if (ring.left < box.left - 0.5) cut.push("left");
  if (ring.right > box.right + 0.5) cut.push("right");
  if (ring.top < box.top - 0.5) cut.push("top");
  // A field is shown down to its caret's line, and a tall panel from its top: their top edge is what shows.
  const tall = r.height > 120;
  if (field || tall ? ring.top + 2 * grow + 16 > box.bottom : ring.bottom > box.bottom + 0.5) cut.push("bottom");
  return cut.length ? "the ring is cut at the " + cut.join(", ") + " by " + name : null;
};
let cut = inside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight }, "the window");
for (let a = el.parentElement; !cut && a && a !== document.documentElement; a = a.parentElement) {
  const s = getComputedStyle(a);
  if (s.overflowX === "visible" && s.overflowY === "visible" && s.contain.indexOf("paint") < 0 && s.contain !== "strict") continue;
  const b = a.getBoundingClientRect();
  const box = { left: b.left + a.clientLeft, top: b.top + a.clientTop, right: b.left + a.clientLeft + a.clientWidth,
                bottom: b.top + a.clientTop + a.clientHeight };
  cut = inside(box, a.tagName.toLowerCase() + "." + a.className);
}
return [what, cut];
"""


_WATCH_ERRORS = """
if (!window.__e2eErrors) {
  const seen = [];
  window.__e2eErrors = seen;
  window.addEventListener("error", (e) => seen.push("error: " + (e.message || String(e.error))));
  window.addEventListener("unhandledrejection", (e) => {
    const r = e.reason;
    seen.push("unhandled rejection: " + (r && r.stack ? r.stack.split("\\n")[0] : String(r && r.message || r)));
  });
  const error = console.error.bind(console);
  console.error = (...args) => { seen.push("console.error: " + args.map(String).join(" ")); error(...args); };
}
return window.__e2eErrors.length;
"""


class PageErrors:
    """What the page's console was told of since `Page.watch_errors()`: uncaught errors, rejections no
    one handled and console.error lines, in order."""

    def __init__(self, inst, since: int):
        self.inst, self.since = inst, since

    def errors(self) -> list:
        return self.inst.script("return (window.__e2eErrors || []).slice(arguments[0]);", self.since)


class Page:
    def __init__(self, inst, shots: str = None):
        self.inst = inst
        build = os.environ.get("VELORN_BUILD_DIR") or SOURCE_DIR / "build"
        self.shots = Path(shots or os.environ.get("VELORN_E2E_SHOTS") or Path(build) / "e2e-screens")

    def watch_errors(self) -> PageErrors:
        """Listens from now on for what the page's console is told of (a page loaded again starts
        without the listeners)."""
        return PageErrors(self.inst, self.inst.script(_WATCH_ERRORS))

    # --- finding -------------------------------------------------------------------------------
    def find_all(self, role: str, name: str = None, exact: bool = True, within=None) -> list:
        return self.inst.script(_FIND, role, name, exact, within)

    def find(self, role: str, name: str = None, exact: bool = True, within=None):
        """The one visible element of that role and name; an error when there is none or several."""
        found = self.find_all(role, name, exact, within)
        if len(found) != 1:
            raise HarnessError(f"{len(found)} elements of role {role!r} named {name!r}")
        return found[0]

    def _async(self, script, *args, timeout: float):
        # The driver's own limit for the script stays above the page's wait, so the page answers first.
        self.inst.set_script_limit(timeout + 15)
        # Through the instance's own driver thread: a page whose web process ended fails at once.
        return self.inst._driver_call(self.inst.driver.execute_async_script, script, *args)

    # The page waits a slice at a time: the instance's WebDriver session is one road that the harness's
    # relays share (signals, hub events), and a wait that held it throughout would hold up what it waits for.
    _SLICE = 0.5

    def _wait_sliced(self, script, before: tuple, after: tuple, timeout: float):
        """Runs the page's wait `script` (its arguments: `before`, the slice in ms, `after`) until it
        answers something other than null or `timeout` seconds have passed; its answer, else None."""
        from selenium.common.exceptions import NoSuchFrameException
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                got = self._async(script, *before, int(max(0.0, min(left, self._SLICE)) * 1000), *after,
                                  timeout=self._SLICE)
            except NoSuchFrameException:
                # The page went away under the slice (it loads again, as after a change of language):
                # the wait goes on in the page that comes.
                got = None
            if got is not None or left <= self._SLICE:
                return got

    def wait(self, role: str, name: str = None, exact: bool = True, within=None, timeout: float = 30, text: str = None):
        """The first element of that role and name (and holding `text`), once the page shows one."""
        el = self._wait_sliced(_WAIT, (role, name, exact, within), (False, text, False), timeout)
        if el is None:
            raise HarnessError(f"no element of role {role!r} named {name!r}{' holding ' + repr(text) if text else ''} within {timeout} s")
        return el

    def focus_when_shown(self, role: str, name: str = None, exact: bool = True, within=None, timeout: float = 30,
                         text: str = None):
        """Waits as `wait` does; the element that had the focus when the page first showed that one (where
        a key pressed the moment the person sees it goes), read in the page's turn that showed it."""
        got = self._wait_sliced(_WAIT, (role, name, exact, within), (False, text, True), timeout)
        if got is None:
            raise HarnessError(f"no element of role {role!r} named {name!r}{' holding ' + repr(text) if text else ''} within {timeout} s")
        return got[1]

    def wait_gone(self, role: str, name: str = None, exact: bool = True, within=None, timeout: float = 30) -> None:
        if not self._wait_sliced(_WAIT, (role, name, exact, within), (True, None, False), timeout):
            raise HarnessError(f"the element of role {role!r} named {name!r} is still there after {timeout} s")

    def wait_text(self, role_or_el, text: str, name: str = None, exact: bool = False, within=None, timeout: float = 30) -> str:
        """Waits until an element of that role (and name) holds `text`, or the element given does; its
        whole text."""
        if isinstance(role_or_el, str):
            return self.text(self.wait(role_or_el, name, within=within, timeout=timeout, text=text))
        el = role_or_el
        got = self._wait_sliced(_WAIT_TEXT, (el, text, exact), (), timeout)
        if got is None:
            raise HarnessError(f"the text {text!r} did not appear within {timeout} s; it reads {el.text!r}")
        return got

    def text(self, el) -> str:
        return self.inst.script("return (arguments[0].textContent || '').replace(/\\s+/g, ' ').trim();", el)

    def name(self, el) -> str:
        """The element's accessible name as the engine computes it (WebDriver's computed label)."""
        return el.accessible_name

    def focused(self):
        return self.inst.script("return document.activeElement;")

    # --- acting as a person ----------------------------------------------------------------------
    def _actions(self):
        from selenium.webdriver.common.action_chains import ActionChains
        return ActionChains(self.inst.driver)

    # Where the element is as the pointer sets off for it, and what the press then lands on.
    _AIM = r"""
const el = arguments[0];
el.scrollIntoView({block: "center", inline: "nearest"});
const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].map(Math.round); };
const aim = {box: box(el), hit: null};
window.__e2e_aim = aim;
addEventListener("mousedown", (e) => {
  const t = e.target;
  aim.hit = el.contains(t) ? "" : `${t.tagName.toLowerCase()} ${JSON.stringify(t.getAttribute("aria-label") || (t.textContent || "").trim().slice(0, 40))} at ${e.clientX},${e.clientY}`;
  aim.now = el.isConnected ? box(el) : null;
}, {capture: true, once: true});
"""

    def click(self, role_or_el, name: str = None, exact: bool = True, within=None, timeout: float = 30):
        """Moves the pointer onto the element and clicks it. A page that moved the element while the
        pointer went to it (its layout shifted under the pointer) fails the click, saying so, instead of
        leaving the press on whatever came there."""
        el = self.wait(role_or_el, name, exact, within, timeout) if isinstance(role_or_el, str) else role_or_el
        self.inst.script(self._AIM, el)
        self._actions().move_to_element(el).click().perform()
        # None when the click took the page elsewhere (a new document has no record); nothing to read
        # when it closed the window or ended the application.
        try:
            aim = self.inst.script("const a = window.__e2e_aim; return a && a.hit !== null ? a : null;")
        except Exception:
            aim = None
        if aim and aim["hit"] and aim.get("now") != aim["box"]:
            what = f"{role_or_el} {name!r}" if isinstance(role_or_el, str) else "the element"
            raise HarnessError(f"the click meant for {what} landed on {aim['hit']}: the element moved from "
                               f"{aim['box']} to {aim.get('now')} (left, top, width, height) as the pointer went to it")
        return el

    def type(self, role_or_el, name_or_text: str, text: str = None, clear: bool = True, within=None):
        """Clicks into the field and types `text` key by key (`type(el, text)` or `type(role, name, text)`)."""
        if isinstance(role_or_el, str):
            el, typed = self.wait(role_or_el, name_or_text, within=within), text
        else:
            el, typed = role_or_el, name_or_text
        self.click(el)
        if clear:
            from selenium.webdriver.common.keys import Keys
            self.chord(Keys.CONTROL, "a")
            self.keys(Keys.DELETE)
        self._actions().send_keys(typed).perform()
        return el

    def keys(self, *keys) -> None:
        """Presses keys on whatever has the focus, as a keyboard would (Keys.TAB, Keys.ENTER, text), each
        pressed and let go in turn: `keys(Keys.SHIFT + Keys.TAB)` lets Shift go before Tab comes, so
        a key with a modifier held is pressed with `chord`."""
        chain = self._actions()
        for k in keys:
            chain = chain.send_keys(k)
        chain.perform()

    def chord(self, *held_then_key) -> None:
        """Holds the modifiers (Keys.SHIFT, Keys.CONTROL, Keys.ALT), presses the last key and lets them
        all go: `chord(Keys.SHIFT, Keys.TAB)`."""
        *held, key = held_then_key
        chain = self._actions()
        for m in held:
            chain = chain.key_down(m)
        chain = chain.send_keys(key)
        for m in reversed(held):
            chain = chain.key_up(m)
        chain.perform()

    def tab_to(self, role: str, name: str, within=None, limit: int = 80):
        """Presses Tab until the focus is on the element of that role and name; the element."""
        from selenium.webdriver.common.keys import Keys
        target = self.wait(role, name, within=within)
        for _ in range(limit):
            if self.inst.script("return document.activeElement === arguments[0];", target):
                return target
            self.keys(Keys.TAB)
        raise HarnessError(f"Tab never reached the {role} {name!r}")

    def go(self, area: str):
        """Opens an area from the sidebar, as a person clicks it; its heading once shown."""
        nav = self.wait("navigation")
        self.click("link", area, within=nav)
        return self.wait("heading", area, within=self.wait("main"))

    # --- pictures ----------------------------------------------------------------------------------
    def size(self) -> tuple:
        return tuple(self.inst.script("return [innerWidth, innerHeight];"))

    def _main_windows(self) -> list:
        from .x11_windows import find_windows
        windows = [str(w) for w in find_windows(self.inst.display, "Velorn Omnidesk", pid=self.inst.pid)]
        if not windows:
            raise HarnessError("the main window was not found on its display")
        return windows

    def resize(self, width: int, height: int, zoom: int = 1) -> None:
        """Sets the main window to `width` x `height` on its display, as a window manager would (without
        one the driver's own resize is never acknowledged), and waits until the page has that size. A
        page the engine zooms (`zoom` 2 under a doubled text size) is that many times smaller."""
        from .x11 import xdotool
        window = (width, height)
        width, height = width // zoom, height // zoom
        if self.size() == (width, height):
            return
        for w in self._main_windows():
            xdotool(self.inst.display, "windowsize", w, str(window[0]), str(window[1]))
        got = self.inst.driver.execute_async_script("""
            const [w, h, done] = arguments;
            const ok = () => innerWidth === w && innerHeight === h;
            const settle = () => requestAnimationFrame(() => requestAnimationFrame(() => done([innerWidth, innerHeight])));
            if (ok()) { settle(); return; }
            const t = setTimeout(() => done([innerWidth, innerHeight]), 10000);
            addEventListener("resize", function again() {
              if (ok()) { removeEventListener("resize", again); clearTimeout(t); settle(); }
            });
        """, width, height)
        if tuple(got) != (width, height):
            raise HarnessError(f"the page is {got[0]}x{got[1]} after asking for {width}x{height}")

    # The engine takes a window's picture at its next drawing, and a page at rest draws nothing: a
    # one-pixel mark in the corner keeps changing until the picture is taken (_REPAINT_END), and by itself
    # for a minute at most. A mark that changed for two seconds only left a picture whose command reached
    # the engine later (a loaded machine, a window just resized) waiting for a drawing that never came.
    _REPAINT = """
        if (window.__e2eRepaint) window.__e2eRepaint.end();
        const el = document.createElement("div");
        el.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
        document.body.appendChild(el);
        const until = Date.now() + 60000;
        let n = 0;
        const t = setInterval(() => {
          el.style.background = n++ % 2 ? "rgba(0,0,0,0.01)" : "rgba(0,0,0,0.02)";
          if (Date.now() > until) mark.end();
        }, 16);
        const mark = { end() { clearInterval(t); el.remove(); if (window.__e2eRepaint === mark) delete window.__e2eRepaint; } };
        window.__e2eRepaint = mark;
    """
    _REPAINT_END = "if (window.__e2eRepaint) window.__e2eRepaint.end();"

    def capture(self, path) -> None:
        self.inst.script(self._REPAINT)
        png = self.inst.screenshot_png()
        if png is None:
            raise HarnessError(f"{self.inst.name}: WebDriver took no picture of the window within "
                               f"{self.inst.SHOT_WAIT} s: the engine takes it at the page's next drawing, and "
                               f"none came though the page kept changing ({self._windows_seen()})")
        self.inst.script(self._REPAINT_END)
        Path(path).write_bytes(png)

    def _windows_seen(self) -> str:
        """The main windows as the display shows them, for a report: size, place and whether mapped."""
        from .x11 import xdotool
        from .x11_windows import find_windows
        if self.inst.display is None:
            return "on the session's display"
        seen = []
        viewable = [str(w) for w in find_windows(self.inst.display, pid=self.inst.pid, visible=True)]
        for w in self._main_windows():
            geometry = dict(line.split("=", 1) for line in xdotool(self.inst.display, "getwindowgeometry", "--shell", w).split())
            shown = w in viewable
            seen.append(f"window {w} {geometry['WIDTH']}x{geometry['HEIGHT']} at {geometry['X']},{geometry['Y']} "
                        f"{'mapped' if shown else 'not mapped'}")
        return "; ".join(seen) + f" on {self.inst.display.name}"

    def capture_display(self, path) -> None:
        """The main window as its display shows it, views the application lays over the page (a
        program's interface) included, which the engine's own picture of the page leaves out."""
        from .x11 import xdotool
        self.inst.script(self._REPAINT)
        self._async("const [done] = arguments; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));", timeout=5)
        width, height = self.size()
        box = None
        for w in self._main_windows():
            geometry = dict(line.split("=", 1) for line in xdotool(self.inst.display, "getwindowgeometry", "--shell", w).split())
            if (int(geometry["WIDTH"]), int(geometry["HEIGHT"])) == (width, height):
                box = geometry
        if box is None:
            raise HarnessError(f"no main window of {width}x{height} on its display")
        done = subprocess.run(
            ["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", f"{width}x{height}",
             "-i", f"{self.inst.display.name}+{box['X']},{box['Y']}", "-frames:v", "1", str(path)],
            capture_output=True, text=True, timeout=60, env={**self.inst.display.client_env(), "PATH": "/usr/bin:/bin"})
        self.inst.script(self._REPAINT_END)
        if done.returncode != 0:
            raise HarnessError(f"the display could not be captured: {done.stderr.strip()}")

    def screenshot(self, name: str, sizes=((1280, 720), (1920, 1080)), display: bool = False) -> list:
        """Saves the window at each size (the size it has now comes last again) into the screenshot
        folder, under the test module's name; the paths. `display`: as the display shows it (see
        `capture_display`). Fails when the window at any of the sizes shows a layout fault (see
        `layout_faults`): each road's picture is checked as a person would look at it."""
        safe = re.sub(r"[^A-Za-z0-9_.-]+", "-", name)
        folder = self.shots / os.environ.get("VELORN_E2E_MODULE", "e2e")
        folder.mkdir(parents=True, exist_ok=True)
        before = self.size()
        paths = []
        broken = {}
        for w, h in sizes:
            self.resize(w, h)
            path = folder / f"{safe}-{w}x{h}.png"
            (self.capture_display if display else self.capture)(path)
            paths.append(path)
            faults = self.layout_faults()
            if faults:
                broken[f"{w}x{h}"] = faults
        self.resize(*before)
        if broken:
            raise AssertionError(f"{safe}: broken in the window's picture (saved in {folder}): " +
                                 "; ".join(f"at {size}: " + ", ".join(f"{el}: {what}" for el, what in faults)
                                           for size, faults in broken.items()))
        return paths

    def overflows_at(self, sizes=((1280, 720), (1920, 1080))) -> dict:
        """The overflows (below) at each window size, keyed "WxH", for the sizes that have any; the
        window goes back to its size."""
        before = self.size()
        found = {}
        for w, h in sizes:
            self.resize(w, h)
            spill = self.overflows()
            if spill:
                found[f"{w}x{h}"] = spill
        self.resize(*before)
        return found

    def overflows(self) -> list:
        """Elements whose content spills out of the window sideways (a layout fault at this size)."""
        return self.inst.script("""
            const out = [];
            for (const el of document.querySelectorAll("#app *")) {
              const r = el.getBoundingClientRect();
              if (r.width > 0 && r.right > innerWidth + 1) out.push(el.tagName + "." + el.className + ": " + Math.round(r.right));
            }
            return out.slice(0, 20);
        """)

    def layout_faults(self) -> list:
        """What a person sees broken in the window as it is now (see _LAYOUT): [element, problem] pairs."""
        return self.inst.script(_LAYOUT)

    def focus_problem(self) -> list:
        """The focused element's description and what keeps a person from seeing the focus there (no
        visible ring, or the ring cut by the window or a box that clips), or None (see _FOCUS). In a
        window without the display's keyboard focus (another instance's may hold it) the engine draws
        no ring at all."""
        return self.inst.script(_FOCUS)
