import type { Text } from "../../../core/i18n";
import type { LoginEnd } from "./model";

export const LOGIN_TEXTS = {
  title: { tr: "Oturum açma istekleri", en: "Sign-in requests" },
  none: { tr: "Bekleyen oturum açma isteği yok.", en: "No sign-in request is waiting." },
  asks: { tr: "{0} hesabınızla oturum açmak istiyor", en: "{0} wants to sign in with your account" },
  requestOf: { tr: "{0} oturum açma isteği", en: "Sign-in request of {0}" },
  code: { tr: "Kod: {0}", en: "Code: {0}" },
  codeHint: { tr: "Programın gösterdiği kodla aynı olduğunu denetleyin.", en: "Check that it is the code the program shows." },
  left: { tr: "Yanıtlamak için {0} sn", en: "{0} s left to answer" },
  scopes: { tr: "İstediği izinler", en: "What it asks for" },
  always: { tr: "(her zaman verilir)", en: "(always given)" },
  scopeFilter: { tr: "İstenen izinlerde ara", en: "Find among the permissions asked for" },
  scopeNoMatch: { tr: "Aramaya uyan izin yok.", en: "No permission asked for matches the search." },
  scopesHidden: {
    tr: "{0} izin daha istenmiş ve burada gösterilmiyor; onaylarsanız işaretli oldukları için verilirler. Birini bulmak için adını aramaya yazın.",
    en: "{0} more permissions are asked for and not shown here; they are ticked, so approving gives them. Type a name into the search to find one.",
  },
  folder: { tr: "Klasör numarası", en: "Folder number" },
  folderMissing: { tr: "Depolama klasörü izni için klasör numarasını yazın ya da bu izni kaldırın.", en: "Type the folder number for the storage folder permission, or untick it." },
  approve: { tr: "Onayla", en: "Approve" },
  approveName: { tr: "{0} oturum açma isteğini onayla", en: "Approve the sign-in request of {0}" },
  approving: { tr: "Onaylanıyor…", en: "Approving…" },
  deny: { tr: "Reddet", en: "Refuse" },
  denyName: { tr: "{0} oturum açma isteğini reddet", en: "Refuse the sign-in request of {0}" },
  dismiss: { tr: "Kaldır", en: "Dismiss" },
  dismissName: { tr: "{0} isteğini listeden kaldır", en: "Remove the request of {0} from the list" },
  end: {
    approved: { tr: "Onaylandı: program oturum açtı.", en: "Approved: the program is signed in." },
    denied: { tr: "Reddedildi: program oturum açamadı.", en: "Refused: the program was not signed in." },
    ended: { tr: "İstek sona erdi (süresi doldu, başka yerde yanıtlandı ya da program yeniden istedi).", en: "The request ended (its time ran out, it was answered elsewhere, or the program asked again)." },
  } satisfies Record<LoginEnd, Text>,
  auto: { tr: "İzniniz kapsadığı için sorulmadan oturum açtı: {0}", en: "Signed in without asking, as your permission covered it: {0}" },
} as const;
