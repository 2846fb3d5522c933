// Questions of extensions to the user, shown in the main window: a service confirmation
// ("ext:confirm"), a network host ("ext:host-request"), a link to open ("ext:open-request") and the
// notification limit ("ext:notify-limit"). Each is answered through its own command and goes away on
// its "-done" event, whoever answered it (or when it timed out). Texts from the extension or the
// service are shown as plain text.
(() => {
  "use strict";
  // The main window shows the extensions' questions; an extension's own window ("/pip/…") only the
  // application's own (`choose`).
  const MAIN = location.pathname === "/" || location.pathname === "/index.html";
  if (!MAIN && !location.pathname.startsWith("/pip/")) return;

  // A question's buttons take no click until it has been on screen this long: the extension decides
  // when its question appears, so it could time one under the user's click.
  const ARM_MS = 500;

  const MODES = ["once", "15m", "1h", "1d", "2d", "7d"];
  const MODE_TEXT = {
    once: { tr: "Yalnız bu kez", en: "Only this time" },
    "15m": { tr: "15 dakika", en: "For 15 minutes" },
    "1h": { tr: "1 saat", en: "For 1 hour" },
    "1d": { tr: "1 gün", en: "For 1 day" },
    "2d": { tr: "2 gün", en: "For 2 days" },
    "7d": { tr: "7 gün", en: "For 7 days" },
  };

  // Why an answer was not taken, by its error; another error shows as it is.
  const ANSWER_ERRORS = {
    remote_input: {
      tr: "Klavye ve fare başka bir cihazdan kullanılırken onay verilemez",
      en: "Approval cannot be given while another device drives the keyboard and mouse",
    },
  };

  const TEXTS = {
    confirmTitle: (p, lang) => (lang === "tr" ? `${name(p)} onayını istiyor` : `${name(p)} asks for your approval`),
    confirmDefault: { tr: "Bu işlem için onayın gerekiyor.", en: "This operation needs your approval." },
    owner: (owner, lang) => (lang === "tr" ? `Sahibi: ${owner}` : `Owner: ${owner}`),
    scope: (scope, lang) => (lang === "tr" ? `İzin: ${scope}` : `Permission: ${scope}`),
    hostTitle: (p, lang) =>
      lang === "tr" ? `${name(p)} şu sunucuya bağlanmak istiyor: ${host(p)}` : `${name(p)} wants to connect to ${host(p)}`,
    openTitle: (p, lang) =>
      lang === "tr" ? `${name(p)} tarayıcında bir bağlantı açmak istiyor` : `${name(p)} wants to open a link in your browser`,
    openRemembered: (p, lang) =>
      lang === "tr" ? `İzin verirsen ${host(p)} bu uzantı için hatırlanır` : `If you allow it, ${host(p)} is remembered for this extension`,
    openRemember: (p, lang) =>
      lang === "tr" ? `${host(p)} bağlantılarını bu uzantı için hep aç` : `Always open links to ${host(p)} for this extension`,
    notifyTitle: (p, lang) =>
      lang === "tr"
        ? `${name(p)} dakikada en çok ${count(p.limit)} bildirim gösterebilir ve bu sınıra ulaştı`
        : `${name(p)} reached its limit of ${count(p.limit)} notifications a minute`,
    notifyOption: (n, lang) => (lang === "tr" ? `Dakikada ${n}` : `${n} a minute`),
    notifyMute: { tr: "Bir daha sorma", en: "Don't ask again" },
    allow: { tr: "İzin ver", en: "Allow" },
    open: { tr: "Aç", en: "Open" },
    refuse: { tr: "Reddet", en: "Refuse" },
  };

  function pageLang() {
    return (document.documentElement.lang || "").toLowerCase().startsWith("tr") ? "tr" : "en";
  }

  function name(p) {
    return velornText.shown(typeof p.name === "string" && p.name !== "" ? p.name : p.extId, 60);
  }

  function host(p) {
    return velornText.shown(typeof p.host === "string" ? p.host : "", 120);
  }

  function count(n) {
    return Number.isSafeInteger(n) ? String(n) : "?";
  }

  function say(entry, ...args) {
    const lang = pageLang();
    return typeof entry === "function" ? entry(...args, lang) : entry[lang];
  }

  // The service's text in the page's language, else in the other one, else its detail.
  function serviceText(p) {
    const lang = pageLang();
    for (const value of [p[lang], p[lang === "tr" ? "en" : "tr"], p.detail]) {
      if (typeof value === "string" && value.trim() !== "") return velornText.shown(value, 600);
    }
    return null;
  }

  let area = null;
  function questionArea() {
    if (area && area.isConnected) return area;
    area = document.getElementById("ext-questions");
    if (!area) {
      area = document.createElement("section");
      area.id = "ext-questions";
      area.setAttribute("aria-live", "assertive");
      document.body.append(area);
    }
    return area;
  }

  // The service numbers confirmations per extension: two extensions may be asked under one id, so a
  // question is known by its kind, its extension and its id.
  const questions = new Map();  // kind + "\n" + extId + "\n" + id -> question
  function keyOf(kind, extId, id) {
    return kind + "\n" + extId + "\n" + id;
  }
  // While held (by a test, to click a question surely not armed yet) no question arms; the guard
  // only grows.
  let armingHeld = false;
  function holdArming(on) {
    armingHeld = on === true;
    if (!armingHeld) for (const q of questions.values()) if (!q.armed && !q.timer) arm(q);
  }

  // A question's buttons are armed once it has been visible for ARM_MS; a page hidden meanwhile
  // starts the wait again.
  function arm(q) {
    clearTimeout(q.timer);
    q.timer = null;
    q.armed = false;
    q.box.dataset.armed = "0";
    if (document.visibilityState !== "visible" || armingHeld) return;
    q.timer = setTimeout(() => {
      q.timer = null;
      q.armed = true;
      q.box.dataset.armed = "1";
    }, ARM_MS);
  }
  document.addEventListener("visibilitychange", () => {
    for (const q of questions.values()) {
      if (document.visibilityState !== "visible" || !q.armed) arm(q);
    }
  });

  // Removes the question of that kind, extension and id; with `only`, only while that question is still
  // the one shown.
  function remove(kind, extId, id, only) {
    const key = keyOf(kind, extId, id);
    const q = questions.get(key);
    if (!q || (only && q !== only)) return;
    questions.delete(key);
    clearTimeout(q.timer);
    if (q.gone) q.gone();
    // The questions below it move up, each under where the user may be about to click.
    let later = q.box.nextElementSibling;
    q.box.remove();
    for (; later; later = later.nextElementSibling) {
      const moved = [...questions.values()].find((other) => other.box === later);
      if (moved) arm(moved);
    }
  }

  function line(tag, text, className) {
    const el = document.createElement(tag);
    el.textContent = text;
    if (className) el.className = className;
    return el;
  }

  // Shows a question; `choices` are [label, data-choice, answer()]. An answer in flight holds every
  // button; a failed one shows why and the question stays.
  function ask(kind, extId, id, lines, choices, extra, askId) {
    remove(kind, extId, id);
    const box = document.createElement("div");
    box.className = "ext-question";
    box.setAttribute("role", "alertdialog");
    box.dataset.kind = kind;
    box.dataset.ext = extId;
    box.dataset.id = id;
    box.dataset.early = "0";
    box.append(...lines);
    if (extra) box.append(extra);
    const error = line("p", "", "ext-question-error");
    const row = document.createElement("div");
    row.className = "ext-question-choices";
    const q = { box, timer: null, armed: false, busy: false, askId };
    for (const [label, choice, answer] of choices) {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = label;
      button.dataset.choice = choice;
      button.addEventListener("click", () => {
        if (!q.armed) {
          box.dataset.early = String(Number(box.dataset.early) + 1);
          return;
        }
        if (q.busy) return;
        q.busy = true;
        box.dataset.busy = "1";
        error.textContent = "";
        answer().then(() => remove(kind, extId, id, q), (e) => {
          q.busy = false;
          delete box.dataset.busy;
          const known = typeof e === "string" && Object.hasOwn(ANSWER_ERRORS, e) ? ANSWER_ERRORS[e] : null;
          error.textContent = known ? say(known) : velornText.shown(typeof e === "string" ? e : JSON.stringify(e), 200);
        });
      });
      row.append(button);
    }
    box.append(error, row);
    // New questions go last, so none already shown moves.
    questionArea().append(box);
    questions.set(keyOf(kind, extId, id), q);
    arm(q);
  }

  // The back end's number of an ask: answers name it, and its "-done" closes only that ask's question.
  function askIdOf(p) {
    return Number.isSafeInteger(p.askId) ? p.askId : undefined;
  }
  function done(kind, payload, idKey) {
    if (!payload || typeof payload.extId !== "string" || typeof payload[idKey] !== "string") return;
    const q = questions.get(keyOf(kind, payload.extId, payload[idKey]));
    if (q && (q.askId === undefined || q.askId === askIdOf(payload))) remove(kind, payload.extId, payload[idKey], q);
  }

  function textOf(p, key) {
    return typeof p[key] === "string" ? p[key] : null;
  }

  if (MAIN) listenForExtensions();
  function listenForExtensions() {
    velorn.listen("ext:confirm", (p) => {
      if (!p || typeof p.confirmationId !== "string" || typeof p.extId !== "string") return;
      const id = p.confirmationId;
      const askId = askIdOf(p);
      const extId = p.extId;
      const lines = [line("h2", say(TEXTS.confirmTitle, p))];
      const owner = textOf(p, "ownerName");
      if (owner) lines.push(line("p", say(TEXTS.owner, velornText.shown(owner, 60)), "ext-question-owner"));
      lines.push(line("p", serviceText(p) || say(TEXTS.confirmDefault), "ext-question-text"));
      const scope = textOf(p, "scope");
      if (scope) lines.push(line("p", say(TEXTS.scope, velornText.shown(scope, 120)), "ext-question-scope"));
      const offered = Array.isArray(p.modes) ? MODES.filter((m) => p.modes.includes(m)) : [];
      const modes = offered.length ? offered : ["once"];
      const choices = modes.map((mode) => [say(MODE_TEXT[mode]), mode,
        () => velorn.invoke("ext_confirm_answer", { confirmationId: id, mode, extId, askId })]);
      choices.push([say(TEXTS.refuse), "refuse",
                    () => velorn.invoke("ext_confirm_answer", { confirmationId: id, mode: null, extId, askId })]);
      ask("confirm", extId, id, lines, choices, undefined, askId);
    });
    velorn.listen("ext:confirm-done", (p) => done("confirm", p, "confirmationId"));

    velorn.listen("ext:host-request", (p) => {
      if (!p || typeof p.extId !== "string") return;
      const extId = p.extId;
      const askId = askIdOf(p);
      const answer = (allow) => () => velorn.invoke("ext_host_answer", { extId, allow, askId });
      ask("host", extId, extId, [line("h2", say(TEXTS.hostTitle, p))],
          [[say(TEXTS.allow), "allow", answer(true)], [say(TEXTS.refuse), "refuse", answer(false)]], undefined, askId);
    });
    velorn.listen("ext:host-request-done", (p) => done("host", p, "extId"));

    velorn.listen("ext:open-request", (p) => {
      if (!p || typeof p.extId !== "string") return;
      const extId = p.extId;
      const lines = [line("h2", say(TEXTS.openTitle, p)),
                     line("p", velornText.shown(typeof p.url === "string" ? p.url : "", 300), "ext-question-url")];
      let remember = null;
      let extra;
      if (p.rememberAlways === true) {
        extra = line("p", say(TEXTS.openRemembered, p), "ext-question-note");
      } else {
        extra = document.createElement("label");
        remember = document.createElement("input");
        remember.type = "checkbox";
        remember.name = "remember";
        extra.append(remember, " ", say(TEXTS.openRemember, p));
      }
      const askId = askIdOf(p);
      const answer = (allow) => () => velorn.invoke("ext_open_answer", {
        extId, allow, remember: allow && (p.rememberAlways === true || (remember !== null && remember.checked)), askId,
      });
      ask("open", extId, extId, lines, [[say(TEXTS.open), "allow", answer(true)], [say(TEXTS.refuse), "refuse", answer(false)]],
          extra, askId);
    });
    velorn.listen("ext:open-request-done", (p) => done("open", p, "extId"));

    velorn.listen("ext:notify-limit", (p) => {
      if (!p || typeof p.extId !== "string") return;
      const extId = p.extId;
      const askId = askIdOf(p);
      const lines = [line("h2", say(TEXTS.notifyTitle, p))];
      const text = serviceText({ tr: p.tr, en: p.en });
      if (text) lines.push(line("p", text, "ext-question-text"));
      const options = [...new Set(Array.isArray(p.options) ? p.options : [])]
        .filter((n) => Number.isSafeInteger(n) && n >= 0 && n <= 0xffffffff);
      const choices = options.map((n) => [say(TEXTS.notifyOption, n), String(n),
        () => velorn.invoke("ext_notify_limit_answer", { extId, value: n, askId })]);
      choices.push([say(TEXTS.notifyMute), "mute",
                    () => velorn.invoke("ext_notify_limit_answer", { extId, value: null, askId })]);
      ask("notify", extId, extId, lines, choices, undefined, askId);
    });
    velorn.listen("ext:notify-limit-done", (p) => done("notify", p, "extId"));
  }

  // A question of the application's own, with the same guard: resolves with the chosen choice's
  // name, or null when another question of the same kind and id took its place.
  function choose(kind, id, title, text, choices) {
    return new Promise((resolve) => {
      const key = keyOf(kind, "", id);
      ask(kind, "", id, [line("h2", title), line("p", text, "ext-question-text")],
          choices.map(([label, choice]) => [label, choice, async () => resolve(choice)]));
      questions.get(key).gone = () => resolve(null);
    });
  }

  window.velornQuestions = Object.freeze({ choose, lang: pageLang, holdArming });
})();
