import assert from "node:assert/strict";
import { test } from "node:test";
import { CommandError, WaitCancelled } from "../src/core/bridge";
import { MESSAGE_CHARS, shownError } from "../src/core/errors";
import { setLang } from "../src/core/i18n";
import { ServiceError } from "../src/core/service";

test("the system's message is shown as it came, with what to do where the cause is known", () => {
  setLang("tr");
  const cases: [unknown, string, string | null, string | null, string?][] = [
    // A bare code with known words: the words, with the code as it came kept after them.
    [new CommandError("sync_set_roots", "folder_not_picked"), "Klasörü \"Klasör ekle\" ile seçim penceresinden seçin.", "folder_not_picked", null, "folder_not_picked"],
    [new CommandError("sync_pick_folder", "invalid_folder:invalid"), "Bu klasör eşitlenemez (sistem klasörü, gizli ya da izin verilmeyen bir yer). Başka bir klasör seçin.", "invalid_folder", null, "invalid_folder:invalid"],
    [new CommandError("link_devices", "not_ready"), "Bu bilgisayarda henüz kimse giriş yapmadı; önce Hesap bölümünden giriş yapın.", "not_ready", null, "not_ready"],
    // A code that means one thing here and another there keeps its text.
    [new CommandError("sync_resume", "unavailable"), "unavailable", "unavailable", "Güvenli depo şu an açılamıyor; anahtarlık açıldıktan sonra yeniden deneyin."],
    // A code with more than a word after it keeps its text, the words as what to do.
    [new CommandError("auth_renew", "email_code_required:{\"to\": \"a@b\"}"), "email_code_required:{\"to\": \"a@b\"}", "email_code_required", "Hesabınızın e-posta adresine gelen kodu yazıp yeniden deneyin."],
    [new CommandError("dbg_log", "invalid args `msg` for command `dbg_log`: command dbg_log missing required key msg"), "invalid args `msg` for command `dbg_log`: command dbg_log missing required key msg", null, null],
    [new CommandError("kvm_connect", { code: "forbidden", message: "yasak" }), "yasak", "forbidden", "Bu işlem yalnızca ana pencereden yapılabilir."],
    // A message that is only a code is taken as one.
    [new CommandError("x", { error: "bad" }), "bad", "bad", null],
    [new CommandError("x", null), "Komut, nedenini söylemeden başarısız oldu.", null, null],
    [new CommandError("x", ""), "Komut, nedenini söylemeden başarısız oldu.", null, null],
    // The engine's own words for a request that never got its answer give way to the page's.
    [new CommandError("app_platform", "Load failed", true), "Komut yanıtı eksik geldi ya da hiç ulaşmadı; yeniden deneyin.", null, null],
    [new WaitCancelled("sync_start"), "Beklemeyi bıraktınız; işlem arka planda sürüyor olabilir.", "cancelled", null],
    [new ServiceError("offline", 0, "Load failed"), "Hizmete ulaşılamıyor; bağlantınızı denetleyin.", "offline", null],
    [new ServiceError("timeout", 0, "The operation was aborted."), "Hizmet zamanında yanıt vermedi; yeniden deneyin.", "timeout", null],
    [new CommandError("self_update_prepare", "not_direct:deb"), "Bu kopya kendini güncellemez: paketle kurulduysa paket yöneticisi, mağazadan kurulduysa mağaza günceller.", "not_direct", null, "not_direct:deb"],
    [new ServiceError("invalid_credentials", 401, "E-posta, kullanıcı adı ya da parola yanlış."), "E-posta, kullanıcı adı ya da parola yanlış.", "invalid_credentials", null],
    [new ServiceError("teapot", 418, "çaydanlık"), "çaydanlık", "teapot", null],
    ["plain text", "plain text", null, null],
  ];
  for (const [error, message, code, hint, raw] of cases) {
    assert.deepEqual(shownError(error), raw === undefined ? { message, code, hint } : { message, code, hint, raw }, message);
  }
  setLang("en");
  assert.equal(shownError(new CommandError("x", "folder_not_picked")).message, "Choose the folder in the dialog that \"Add folder\" opens.");
  setLang("tr");
});

test("a message of any length is cut after as many characters as a note shows, never inside one", () => {
  setLang("tr");
  const whole = "ş".repeat(MESSAGE_CHARS);
  const astral = "😀".repeat(MESSAGE_CHARS);
  const cases: [unknown, string][] = [
    [new ServiceError("invalid_credentials", 401, whole), whole],
    [new ServiceError("invalid_credentials", 401, whole + "x".repeat(1 << 20)), whole + "…"],
    [new ServiceError("teapot", 418, astral + "😀"), astral + "…"],
    [new CommandError("sync_start", { code: "io", message: "\u202e" + whole }), "\u202e" + "ş".repeat(MESSAGE_CHARS - 1) + "…"],
    [new Error(whole + "!"), whole + "…"],
  ];
  for (const [error, message] of cases) {
    const shown = shownError(error);
    assert.equal(shown.message, message);
    assert.ok(shown.message.length <= 2 * MESSAGE_CHARS + 1);
  }
  // What to do still follows a cut message.
  assert.equal(shownError(new ServiceError("invalid_credentials", 401, whole + "x")).hint, "E-posta, kullanıcı adı ya da parola yanlış.");
});
