// The KVM's notices to the main window ("kvm:notice"): each one with a text of its own is shown as a
// line in the page's notice area, the newest last, in the page's language (Turkish for a page in
// Turkish, English otherwise). A device's name is shown as lists show it.
(() => {
  "use strict";

  const KEEP = 5;

  // Why a control request was refused, by the reason code it carries; another code shows as it is.
  const REFUSED_REASONS = {
    not_granted: { tr: "bu cihazda girdi izni yok", en: "it has no input permission here" },
    key_changed: { tr: "cihazın anahtarı değişmiş", en: "its key has changed" },
  };

  function deviceName(payload, lang) {
    const name = typeof payload.name === "string" ? payload.name : "";
    if (name !== "" && name !== "?") return velornText.shown(name, 40);
    const id = Number.isSafeInteger(payload.deviceId) ? String(payload.deviceId) : "?";
    return lang === "tr" ? "Cihaz " + id : "Device " + id;
  }

  const TEXTS = {
    incoming_refused: (p, lang) => {
      const code = typeof p.reason === "string" ? p.reason : "";
      const reason = REFUSED_REASONS[code]?.[lang] ?? velornText.shown(code, 40);
      return lang === "tr"
        ? `${deviceName(p, lang)} bu cihazı kontrol etmek istedi, istek reddedildi: ${reason}`
        : `${deviceName(p, lang)} asked to control this device and was refused: ${reason}`;
    },
  };

  function pageLang() {
    return (document.documentElement.lang || "").toLowerCase().startsWith("tr") ? "tr" : "en";
  }

  // The text of a notice, or null for one the page has no text for.
  function text(payload, lang = pageLang()) {
    if (payload === null || typeof payload !== "object") return null;
    const make = Object.hasOwn(TEXTS, payload.code) ? TEXTS[payload.code] : null;
    return make ? make(payload, lang === "tr" ? "tr" : "en") : null;
  }

  function show(payload) {
    const line = text(payload);
    const area = document.getElementById("kvm-notices");
    if (line === null || !area) return;
    const p = document.createElement("p");
    p.className = "kvm-notice";
    p.dataset.code = payload.code;
    p.textContent = line;
    area.append(p);
    while (area.childElementCount > KEEP) area.firstElementChild.remove();
  }

  velorn.listen("kvm:notice", show);
  window.velornKvmNotice = Object.freeze({ text });
})();
