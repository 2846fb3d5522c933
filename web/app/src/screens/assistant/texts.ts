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
