import type { Text } from "../../core/i18n";

export const TEXTS = {
  title: { tr: "Asistan işleri", en: "Assistant jobs" },
  intro: {
    tr: "Asistanın bu cihazda çalıştırdığı işler. Veri değiştiren her iş, çalışmadan önce sizin onayınızı bekler.",
    en: "The jobs the assistant runs on this device. Every job that changes data waits for your consent before it runs.",
  },
  pendingTitle: { tr: "Onay bekleyen işler ({})", en: "Jobs waiting for your consent ({})" },
  pendingEmpty: { tr: "Onay bekleyen iş yok.", en: "No job is waiting for your consent." },
  pendingRow: { tr: "Onay bekliyor: {}", en: "Waiting for consent: {}" },
  answerThere: {
    tr: "Onayı ya da reddi açılan sistem penceresinde verin; süre dolarsa iş çalışmaz.",
    en: "Approve or refuse it in the system dialog that opened; if time runs out the job does not run.",
  },
  where: { tr: "Bağlantı: {} ({})", en: "Connection: {} ({})" },
  why: { tr: "Neden onay gerekiyor: {}", en: "Why consent is needed: {}" },
  leftSecs: { tr: "{} sn içinde yanıt verilmezse reddedilir", en: "Refused if not answered within {} s" },
  jobsTitle: { tr: "İşler", en: "Jobs" },
  jobsEmpty: {
    tr: "Henüz iş yok. Asistana bu cihazda bir bağlantıyla ilgili bir şey sorduğunuzda işler burada görünür.",
    en: "No job yet. When you ask the assistant about a connection on this device, its jobs show here.",
  },
  jobsList: { tr: "Asistan işleri listesi", en: "List of assistant jobs" },
  jobRow: { tr: "İş: {}", en: "Job: {}" },
  counts: { tr: "{} çalışıyor · {} bitti · {} başarısız", en: "{} running · {} done · {} failed" },
  running: { tr: "Çalışıyor", en: "Running" },
  done: { tr: "Bitti; sonucu asistana gönderildi", en: "Done; its result went to the assistant" },
  failed: { tr: "Başarısız", en: "Failed" },
  kind: { tr: "Tür: {}", en: "Kind: {}" },
} satisfies Record<string, Text>;

export const FIELD_NAMES: Readonly<Record<string, Text>> = {
  command: { tr: "Komut", en: "Command" },
  query: { tr: "Sorgu", en: "Query" },
  path: { tr: "Yol", en: "Path" },
  newPath: { tr: "Yeni yol", en: "New path" },
  content: { tr: "İçerik", en: "Content" },
};

export const DEVICE = {
  title: { tr: "Asistan bu cihazda", en: "The assistant on this device" },
  about: {
    tr: "Asistanın bu bilgisayardan hangi kayıtlı bağlantılara ulaşabileceği hizmette saklanır; buradaki seçim onu değiştirir. Erişimi genişleten bir değişiklik önce bu bilgisayarda açılan bir pencerede sorulur.",
    en: "Which saved connections the assistant may reach from this computer is kept on the service; the choice here changes it. A change that widens its reach is asked about first in a dialog on this computer.",
  },
  choice: { tr: "Asistanın erişimi", en: "What the assistant may reach" },
  off: { tr: "Kapalı: asistan bu cihazı kullanmaz", en: "Off: the assistant does not use this device" },
  all: { tr: "Tüm kayıtlı bağlantılar (sonradan eklenenler dahil)", en: "All saved connections (ones added later too)" },
  list: { tr: "Yalnız şu bağlantılar", en: "Only these connections" },
  ids: { tr: "Bağlantı numaraları (virgülle)", en: "Connection numbers (comma-separated)" },
  idsBad: { tr: "“{}” bir bağlantı numarası değil; 1 ya da daha büyük tam sayılar yazın.", en: "“{}” is not a connection number; type whole numbers of 1 or more." },
  idsEmpty: { tr: "En az bir bağlantı numarası yazın.", en: "Type at least one connection number." },
  save: { tr: "Kaydet", en: "Save" },
  saving: { tr: "Onay bekleniyor…", en: "Waiting for the confirmation…" },
  answerThere: { tr: "Açılan sistem penceresinde izin verin ya da vazgeçin; iki dakika içinde yanıtlanmazsa hiçbir şey değişmez.", en: "Allow or cancel in the system dialog that opened; unanswered for two minutes, nothing changes." },
  chooseFirst: { tr: "Önce bir seçim yapın.", en: "Choose one first." },
  notRegistered: { tr: "Bu bilgisayar henüz hesabınıza kayıtlı bir cihaz değil.", en: "This computer is not a registered device of your account yet." },
  unknown: { tr: "Şu anki ayar hizmette; bu sayfa onu okumaz, yalnız değiştirir.", en: "The current setting is on the service; this page does not read it, it only changes it." },
  nowOff: { tr: "Kaydedildi: asistan bu cihazı kullanmıyor.", en: "Saved: the assistant does not use this device." },
  nowAll: { tr: "Kaydedildi: asistan bu cihazdan tüm kayıtlı bağlantılara ulaşabilir.", en: "Saved: the assistant may reach every saved connection from this device." },
  nowList: { tr: "Kaydedildi: asistan bu cihazdan yalnız şu bağlantılara ulaşabilir: {}.", en: "Saved: the assistant may reach only these connections from this device: {}." },
  nowListNone: { tr: "Kaydedildi: asistan bu cihazda açık, ama hiçbir bağlantıya ulaşamaz.", en: "Saved: the assistant is on for this device but may reach no connection." },
  saved: { tr: "Kaydedildi.", en: "Saved." },
  cancelled: { tr: "Onay penceresinde izin verilmedi; hizmete hiçbir şey gönderilmedi.", en: "The dialog was not allowed; nothing was sent to the service." },
  notThisDevice: { tr: "Bu bilgisayarın kaydı değişmiş olabilir; Hesap sayfasından yeniden bağlayın.", en: "This computer's registration may have changed; attach it again from the Account page." },
} satisfies Record<string, Text>;
