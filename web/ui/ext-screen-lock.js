// The wake locks of this page's extension frames. The back end keeps the screen on while it holds a
// record of any frame's lock; this page tells it, in the order things happen, which frames hold one.
// A frame counts as a holder from the moment it asks, so a release or a hiding that comes while its
// request is on its way wins. The engine's own lock is not taken: the engine cancels its call to the
// screen saver when its lock goes before the screen saver answered, and the inhibition that answer
// brings is then never given back.
//
// velornScreenLocks({ record }) answers { request(entry), drop(entry, hidden) }: `record(entry, on,
// native)` is the back end's record of the frame's lock (a promise of its mode). An entry is a frame's:
// `gone` once it left the page, `visible` true while it is shown (never while this page is hidden).
(() => {
  "use strict";
  const NOT_SHOWN = { code: "ui_only", message: "wakeLock yalnız arayüzden (uzantı penceresi açıkken)" };

  function velornScreenLocks({ record }) {
    const holders = new Set();  // entries that hold a lock or are asking for one
    const drops = new WeakMap();  // entry -> { released, hidden }: how often its lock was taken back, and why
    // The records go to the back end one after the other: a release never overtakes its request.
    let sent = Promise.resolve();
    const send = (entry, on) => {
      const answer = sent.then(() => record(entry, on, false));
      sent = answer.catch(() => {});
      return answer;
    };

    const count = (entry) => drops.get(entry) || { released: 0, hidden: 0 };

    // Takes the frame's lock back: `hidden` when the frame (or this page) is no longer shown.
    function drop(entry, hidden = false) {
      if (!holders.delete(entry)) return;
      const seen = count(entry);
      drops.set(entry, { released: seen.released + (hidden ? 0 : 1), hidden: seen.hidden + (hidden ? 1 : 0) });
      send(entry, false).catch(() => {});
    }

    async function request(entry) {
      const added = !holders.has(entry);
      holders.add(entry);
      const before = count(entry);
      const untouched = () => {
        const now = count(entry);
        return now.released === before.released && now.hidden === before.hidden;
      };
      let mode;
      try {
        // The back end checks the permission and that the frame is shown.
        mode = await send(entry, true);
      } catch (e) {
        // A refused request leaves what this request reserved, and nothing else.
        if (added && untouched()) holders.delete(entry);
        throw e;
      }
      // The frame went or was hidden meanwhile: its record goes back. A release made meanwhile came
      // after this request and has taken the record back already.
      if (entry.gone || entry.visible !== true || count(entry).hidden !== before.hidden) {
        drop(entry, true);
        throw NOT_SHOWN;
      }
      return { active: true, mode };
    }

    return { request, drop };
  }

  window.velornScreenLocks = velornScreenLocks;
})();
