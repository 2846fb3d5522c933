// When the control that had the focus leaves the page (its row removed after a question, a form replaced
// by what it did), the engine leaves the focus nowhere and the next Tab would start again at the top of
// the window. The focus goes instead to the heading of the nearest part of the page that is still there.

const HEADING = /^H[1-6]$/;

function headingOf(place: HTMLElement): HTMLElement | null {
  const named = place.getAttribute("aria-labelledby");
  if (named) {
    const el = document.getElementById(named.split(/\s+/)[0]);
    if (el && HEADING.test(el.tagName)) return el;
  }
  const own = place.querySelector<HTMLElement>(":scope > h1, :scope > h2, :scope > h3");
  return own;
}

export function keepFocusInPlace(root: HTMLElement): () => void {
  let last: HTMLElement | null = null;
  let around: HTMLElement[] = [];
  const onFocus = (e: FocusEvent) => {
    if (!(e.target instanceof HTMLElement)) return;
    last = e.target;
    around = [];
    for (let a = last.parentElement; a && a !== root.parentElement; a = a.parentElement) around.push(a);
  };
  const observer = new MutationObserver(() => {
    if (!last || last.isConnected) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    const trail = around;
    last = null;
    around = [];
    for (const place of trail) {
      if (!place.isConnected || !root.contains(place)) continue;
      // A box that takes the focus itself (a long list whose rows come and go as it scrolls) keeps it,
      // where it stands.
      if (place.hasAttribute("tabindex") && place.tabIndex >= 0) {
        place.focus({ preventScroll: true });
        return;
      }
      const heading = headingOf(place);
      if (!heading) continue;
      if (!heading.hasAttribute("tabindex")) heading.tabIndex = -1;
      heading.focus();
      return;
    }
  });
  root.addEventListener("focusin", onFocus);
  observer.observe(root, { childList: true, subtree: true });
  return () => {
    observer.disconnect();
    root.removeEventListener("focusin", onFocus);
  };
}
