// The KVM's notices to the main window ("kvm:notice"): each one with a text of its own is shown as a
// line in the page's notice area, the newest last, in the page's language (Turkish for a page in
// Turkish, English otherwise). A device's name, and a reason code without words of its own, are shown
// as lists show them.
(() => {
  "use strict";

  const KEEP = 5;

  // Why a control request was refused, by the reason code it carries; another code shows as it is.
  const REFUSED_REASONS = {
    not_granted: { tr: "bu cihazda girdi izni yok", en: "it has no input permission here" },
    key_changed: { tr: "cihazın anahtarı değişmiş", en: "its key has changed" },
    bad_key: { tr: "cihazın anahtarı okunamadı", en: "its key could not be read" },
    key_fp_mismatch: { tr: "cihazın anahtarı kayıtlı olanla uyuşmuyor", en: "its key does not match the one on record" },
  };

  // Why a controlled session ended.
  const ENDED_REASONS = {
    user_stopped: { tr: "kullanıcı durdurdu", en: "stopped by the user" },
    peer_stopped: { tr: "diğer cihaz durdurdu", en: "stopped on the other device" },
    replaced: { tr: "yeni bir oturum başladı", en: "a new session took its place" },
    revoked: { tr: "izin geri alındı", en: "the permission was withdrawn" },
    timeout: { tr: "cihaz yanıt vermedi", en: "the device stopped answering" },
    idle: { tr: "uzun süre girdi olmadı", en: "no input for a long time" },
    emergency: { tr: "acil durdurma", en: "emergency stop" },
    link_closed: { tr: "bağlantı kapandı", en: "the link closed" },
  };

  // Why a device cannot take or make keyboard and mouse input.
  const INPUT_REASONS = {
    no_input_permission: { tr: "girdi izni yok", en: "no input permission" },
    mac_accessibility_denied: { tr: "erişilebilirlik izni verilmemiş", en: "accessibility access not allowed" },
    xtest_missing: { tr: "ekranda girdi uzantısı yok", en: "the display has no input extension" },
    no_display: { tr: "ekrana bağlanılamadı", en: "the display could not be reached" },
    inject_failed: { tr: "girdi aygıtı açılamadı", en: "the input device could not be opened" },
  };

  function deviceName(payload, lang) {
    const name = typeof payload.name === "string" ? payload.name : "";
    if (name !== "" && name !== "?") return velornText.shown(name, 40);
    if (!Number.isSafeInteger(payload.deviceId)) return lang === "tr" ? "Cihaz" : "The device";
    const id = String(payload.deviceId);
    return lang === "tr" ? "Cihaz " + id : "Device " + id;
  }

  // A reason code in words from `table`, or the code as lists show it.
  function reasonText(table, payload, lang) {
    const code = typeof payload.reason === "string" ? payload.reason : "";
    return (Object.hasOwn(table, code) ? table[code][lang] : null) ?? velornText.shown(code, 40);
  }

  function count(value) {
    return Number.isSafeInteger(value) ? String(value) : "?";
  }

  const TEXTS = {
    incoming_refused: (p, lang) => {
      const reason = reasonText(REFUSED_REASONS, p, lang);
      return lang === "tr"
        ? `${deviceName(p, lang)} bu cihazı kontrol etmek istedi, istek reddedildi: ${reason}`
        : `${deviceName(p, lang)} asked to control this device and was refused: ${reason}`;
    },
    hop_wait: (p, lang) => {
      const from = typeof p.from === "string" && p.from !== "" ? velornText.shown(p.from, 40) : null;
      if (lang === "tr") {
        return `${deviceName(p, lang)} henüz hazır değil, imleç ` + (from ? `${from} üzerinde kalıyor` : "yerinde kalıyor");
      }
      return `${deviceName(p, lang)} is not ready yet, the pointer stays ` + (from ? `on ${from}` : "where it is");
    },
    ended: (p, lang) => {
      const reason = reasonText(ENDED_REASONS, p, lang);
      return lang === "tr"
        ? `${deviceName(p, lang)}: klavye ve fare kontrolü sona erdi (${reason})`
        : `Keyboard and mouse control of ${deviceName(p, lang)} ended (${reason})`;
    },
    no_device_at: (p, lang) =>
      lang === "tr" ? `${count(p.n)} numarasında cihaz yok` : `There is no device at number ${count(p.n)}`,
    stopped_push_again: (p, lang) =>
      lang === "tr"
        ? `${deviceName(p, lang)}: kontrolü durdurmuştun; geçmek için imleci yeniden kenara it`
        : `You stopped controlling ${deviceName(p, lang)}; push the pointer against the edge again to go there`,
    remote_secure: (p, lang) =>
      lang === "tr"
        ? `${deviceName(p, lang)} korumalı bir ekran gösteriyor (oturum açma gibi), klavye ve fare burada kalıyor`
        : `${deviceName(p, lang)} shows a protected screen (such as sign-in), keyboard and mouse stay here`,
    target_no_input: (p, lang) => {
      const reason = reasonText(INPUT_REASONS, p, lang);
      return lang === "tr"
        ? `${deviceName(p, lang)} klavye ve fare girdisi alamıyor (${reason}), cihaza geçilmiyor`
        : `${deviceName(p, lang)} cannot take keyboard and mouse input (${reason}), so it is not entered`;
    },
    no_input: (p, lang) => {
      const reason = reasonText(INPUT_REASONS, p, lang);
      return lang === "tr"
        ? `${deviceName(p, lang)} girdiyi reddetti (${reason}), bu cihaza dönüldü`
        : `${deviceName(p, lang)} refused the input (${reason}), back on this device`;
    },
    input_refused_here: (p, lang) => {
      const reason = reasonText(INPUT_REASONS, p, lang);
      return lang === "tr"
        ? `${deviceName(p, lang)} bu cihaza geçmek istedi, ancak burada girdi üretilemiyor (${reason})`
        : `${deviceName(p, lang)} wanted to enter this device, but input cannot be made here (${reason})`;
    },
    view_unavailable: (p, lang) => {
      const reason = velornText.shown(typeof p.reason === "string" ? p.reason : "", 40);
      return lang === "tr"
        ? `${deviceName(p, lang)}: ekranları bu bilgisayarda gösterilemiyor (${reason})`
        : `The screens of ${deviceName(p, lang)} cannot be shown on this computer (${reason})`;
    },
    scene_shows_device: (p, lang) =>
      lang === "tr"
        ? `${deviceName(p, lang)} kullanılan sahnede zaten gösteriliyor`
        : `${deviceName(p, lang)} is already shown by the scene in use`,
    key_changed: (p, lang) =>
      lang === "tr"
        ? `${deviceName(p, lang)}: cihazın anahtarı değişmiş, yeniden kontrol etmeden önce doğrula`
        : `The key of ${deviceName(p, lang)} has changed; verify it before controlling it again`,
    idle_released: (p, lang) =>
      lang === "tr"
        ? `${count(p.min)} dakika girdi olmadığı için klavye ve fare bu cihaza döndü`
        : `Keyboard and mouse came back to this device after ${count(p.min)} minutes without input`,
    emergency: (_p, lang) =>
      lang === "tr"
        ? "Acil durdurma: klavye ve fare kontrolü sona erdi"
        : "Emergency stop: keyboard and mouse control ended",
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
