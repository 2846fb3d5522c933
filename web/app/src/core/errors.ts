// What the page shows for a failed command: the system's own message as it came, and, where the cause is
// known, a line on what to do. The message is never replaced by a guess.
import { CommandError, WaitCancelled } from "./bridge";
import { t, type Text } from "./i18n";
import { ServiceError } from "./service";

export interface Shown {
  readonly message: string;
  readonly hint: string | null;
  readonly code: string | null;
  // The system's answer as it came, where it was a bare code that `message` puts into words: shown
  // after them, for a report to name.
  readonly raw?: string;
}

const HINTS: Readonly<Record<string, Text>> = {
  forbidden: { tr: "Bu işlem yalnızca ana pencereden yapılabilir.", en: "This can only be done from the main window." },
  folder_not_picked: {
    tr: "Klasörü \"Klasör ekle\" ile seçim penceresinden seçin.",
    en: "Choose the folder in the dialog that \"Add folder\" opens.",
  },
  invalid_folder: {
    tr: "Bu klasör eşitlenemez (sistem klasörü, gizli ya da izin verilmeyen bir yer). Başka bir klasör seçin.",
    en: "This folder cannot be synced (a system, hidden or protected place). Choose another folder.",
  },
  api_not_allowed: {
    tr: "Hizmet adresi bu uygulamanın hizmeti değil; ayarları denetleyin.",
    en: "The service address is not this application's service; check the settings.",
  },
  unauthorized: { tr: "Oturum geçersiz; yeniden giriş yapın.", en: "The session is no longer valid; sign in again." },
  no_device: {
    tr: "Bu bilgisayar henüz hizmete kayıtlı değil; Hesap bölümünden giriş yapınca kaydolur.",
    en: "This computer is not registered with the service yet; it registers when you sign in under Account.",
  },
  unavailable: {
    tr: "Güvenli depo şu an açılamıyor; anahtarlık açıldıktan sonra yeniden deneyin.",
    en: "The secure store cannot be opened now; try again once the keyring is unlocked.",
  },
  merging: {
    tr: "Hizmet dosyayı birleştiriyor; bu aşamada iptal edilemez.",
    en: "The service is putting the file together; it cannot be cancelled at this stage.",
  },
  offline: { tr: "Hizmete ulaşılamıyor; bağlantınızı denetleyin.", en: "The service cannot be reached; check your connection." },
  timeout: { tr: "Hizmet zamanında yanıt vermedi; yeniden deneyin.", en: "The service did not answer in time; try again." },
  bad_answer: { tr: "Hizmetin yanıtı okunamadı; yeniden deneyin.", en: "The service's answer could not be read; try again." },
  invalid_credentials: { tr: "E-posta, kullanıcı adı ya da parola yanlış.", en: "The e-mail, user name or password is wrong." },
  email_code_required: {
    tr: "Hesabınızın e-posta adresine gelen kodu yazıp yeniden deneyin.",
    en: "Type the code sent to your account's e-mail address and try again.",
  },
  invalid_email_code: { tr: "E-postanıza gelen son kodu yazın.", en: "Type the latest code sent to your e-mail." },
  too_many_requests: { tr: "Çok fazla deneme; biraz bekleyip yeniden deneyin.", en: "Too many attempts; wait a little and try again." },
  not_ready: {
    tr: "Bu bilgisayarda henüz kimse giriş yapmadı; önce Hesap bölümünden giriş yapın.",
    en: "Nobody has signed in on this computer yet; sign in under Account first.",
  },
  keystore_unavailable: {
    tr: "Bu bilgisayarın anahtarlığı henüz açılmadı; anahtarlık açılınca yeniden deneyin.",
    en: "This computer's keyring is not open yet; try again once it is.",
  },
  keystore_locked: {
    tr: "Bu bilgisayarın anahtarlığı kilitli; kilidini açıp yeniden deneyin.",
    en: "This computer's keyring is locked; unlock it and try again.",
  },
  not_direct: {
    tr: "Bu kopya kendini güncellemez: paketle kurulduysa paket yöneticisi, mağazadan kurulduysa mağaza günceller.",
    en: "This copy does not update itself: the package manager or the store it came from updates it.",
  },
};

// Requests that got no answer at all: the engine's words for that ("Load failed") are in its own
// language and say no more than the code, so the person reads the page's text for the code instead.
const NO_ANSWER = new Set(["offline", "timeout"]);

const BROKEN: Text = {
  tr: "Komut yanıtı eksik geldi ya da hiç ulaşmadı; yeniden deneyin.",
  en: "The command's answer came incomplete or not at all; try again.",
};
const NO_DETAIL: Text = {
  tr: "Komut, nedenini söylemeden başarısız oldu.",
  en: "The command failed without saying why.",
};
const CANCELLED: Text = {
  tr: "Beklemeyi bıraktınız; işlem arka planda sürüyor olabilir.",
  en: "You stopped waiting; the work may still go on in the background.",
};

// A message that is nothing but a code, with at most one word after it: "not_ready", "invalid_folder:invalid".
const BARE = /^[a-z][a-z0-9_]*(?::[A-Za-z0-9_.-]+)?$/;
// Codes that more than one part of the system answers with, each meaning its own thing ("unavailable":
// the secure store, or the service down for maintenance): their line is what to do where it fits, never
// the words for the code.
const SHARED = new Set(["unavailable"]);

// The code a message begins with: "folder_not_picked", "invalid_folder:invalid", "too_many_requests:{…}".
function codeOf(message: string): string | null {
  const m = /^([a-z][a-z0-9_]*)(?::|$)/.exec(message);
  return m ? m[1] : null;
}

function textOf(detail: unknown): string {
  if (typeof detail === "string") return detail;
  if (detail && typeof detail === "object") {
    const d = detail as Record<string, unknown>;
    for (const key of ["message", "error", "code"]) {
      if (typeof d[key] === "string" && d[key] !== "") return d[key] as string;
    }
  }
  return JSON.stringify(detail ?? null);
}

// A message is shown up to this many characters and "…": the service's or a server's text of any
// length leaves the note beside its control a few lines, and the page usable.
export const MESSAGE_CHARS = 1000;

function cut(message: string): string {
  let chars = 0;
  let end = 0;
  for (const ch of message) {
    if (chars === MESSAGE_CHARS) return message.slice(0, end) + "\u2026";
    chars += 1;
    end += ch.length;
  }
  return message;
}

export function shownError(error: unknown): Shown {
  const shown = shownWhole(error);
  const message = cut(shown.message);
  return message === shown.message ? shown : { ...shown, message };
}

function shownWhole(error: unknown): Shown {
  if (error instanceof WaitCancelled) return { message: t(CANCELLED), hint: null, code: "cancelled" };
  if (error instanceof CommandError) {
    if (error.broken) return { message: t(BROKEN), hint: null, code: null };
    if (error.detail === null || error.detail === undefined || error.detail === "") return { message: t(NO_DETAIL), hint: null, code: null };
    const message = textOf(error.detail);
    const detailCode =
      error.detail && typeof error.detail === "object" && typeof (error.detail as { code?: unknown }).code === "string"
        ? ((error.detail as { code: string }).code)
        : null;
    const code = detailCode ?? codeOf(message);
    const hint = code && Object.hasOwn(HINTS, code) ? t(HINTS[code]) : null;
    // A bare code says nothing to a person: the words for it come first, the code after them.
    if (hint && BARE.test(message) && code !== null && codeOf(message) === code && !SHARED.has(code)) return { message: hint, hint: null, code, raw: message };
    return { message, hint, code };
  }
  if (error instanceof ServiceError) {
    if (error.status === 0 && NO_ANSWER.has(error.code)) return { message: t(HINTS[error.code]), hint: null, code: error.code };
    const hint = Object.hasOwn(HINTS, error.code) ? t(HINTS[error.code]) : null;
    return { message: error.message, hint: hint === error.message ? null : hint, code: error.code };
  }
  if (error instanceof Error) return { message: error.message, hint: null, code: null };
  return { message: textOf(error), hint: null, code: null };
}
