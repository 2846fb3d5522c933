// The wake locks of this page's extension frames. One lock of the engine's keeps the screen on while any
// shown frame holds one or is taking one; the engine drops it when this page is hidden, and every frame's
// lock goes with it. A frame counts as a holder from the moment it asks, so a release or a hiding that
// comes while its lock is still being taken wins, and the engine's lock goes only when no frame holds or
// takes one.
//
// velornScreenLocks({ ask, record }) answers { request(entry), drop(entry, hidden) }: `ask()` asks the
// engine for its lock (a promise of its sentinel); `record(entry, on, native)` is the back end's record of
// the frame's lock (a promise of its mode). An entry is a frame's: `gone` once it left the page, `visible`
// true while it is shown.
(() => {
  "use strict";
  const NOT_SHOWN = { code: "ui_only", message: "wakeLock yalnız arayüzden (uzantı penceresi açıkken)" };

  function velornScreenLocks({ ask, record }) {
    const holders = new Set();  // entries that hold a lock or are taking one
    const drops = new WeakMap();  // entry -> { released, hidden }: how often its lock was taken back, and why
    let screenLock = null;      // promise of the engine's sentinel

    const count = (entry) => drops.get(entry) || { released: 0, hidden: 0 };

    function take() {
      if (!screenLock) {
        const held = Promise.resolve().then(ask).then((sentinel) => {
          sentinel.addEventListener("release", () => {
            if (screenLock !== held) return;
            screenLock = null;
            for (const entry of [...holders]) drop(entry, true);
          });
          return sentinel;
        });
        screenLock = held;
        held.catch(() => { if (screenLock === held) screenLock = null; });
      }
      return screenLock;
    }

    // The engine's lock goes once no frame holds or takes one; one still on its way goes as it arrives.
    function giveBack() {
      if (holders.size || !screenLock) return;
      const held = screenLock;
      screenLock = null;
      held.then((sentinel) => sentinel.release(), () => {});
    }

    // Takes the frame's lock back: `hidden` when the frame (or this page) is no longer shown.
    function drop(entry, hidden = false) {
      if (!holders.delete(entry)) return;
      const seen = count(entry);
      drops.set(entry, { released: seen.released + (hidden ? 0 : 1), hidden: seen.hidden + (hidden ? 1 : 0) });
      record(entry, false, false).catch(() => {});
      giveBack();
    }

    async function request(entry) {
      // The frame went or was hidden during the awaits: what was taken goes back. A release made
      // meanwhile came after this request and has taken its lock back already.
      const settled = (mode) => {
        if (entry.gone || entry.visible !== true || count(entry).hidden !== before.hidden) {
          drop(entry, true);
          throw NOT_SHOWN;
        }
        return { active: true, mode };
      };
      const added = !holders.has(entry);
      holders.add(entry);
      const before = count(entry);
      const untouched = () => {
        const now = count(entry);
        return now.released === before.released && now.hidden === before.hidden;
      };
      // A failed request leaves what this request reserved, and nothing else.
      const forget = () => {
        if (added && untouched() && holders.delete(entry)) giveBack();
      };
      let mode;
      try {
        // The back end checks the permission and that the frame is shown.
        mode = await record(entry, true, false);
      } catch (e) {
        forget();
        throw e;
      }
      if (!untouched()) return settled(mode);
      try {
        await take();
      } catch (e) {
        try {
          await record(entry, false, false).catch(() => {});
          mode = await record(entry, true, true);
        } catch (failure) {
          forget();
          throw failure;
        }
      }
      return settled(mode);
    }

    return { request, drop };
  }

  window.velornScreenLocks = velornScreenLocks;
})();
