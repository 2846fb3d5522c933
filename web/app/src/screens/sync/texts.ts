import type { Text } from "../../core/i18n";
import type { RowKind, RowState } from "./model";

export const TEXTS = {
  title: { tr: "Eşitleme", en: "Sync" },
  folders: { tr: "Eşitlenen klasörler", en: "Synced folders" },
  empty: {
    tr: "Henüz eşitlenen klasör yok. Bir klasör ekleyin: içindekiler bulutla ve öbür aygıtlarınızla eşit kalır.",
    en: "No folder is synced yet. Add a folder: what it holds stays the same in the cloud and on your other devices.",
  },
  notRegistered: {
    tr: "Bu bilgisayar eşitleme cihazı olarak kayıtlı değil; önce Hesap alanından giriş yapın.",
    en: "This computer is not registered for sync; sign in from the Account area first.",
  },
  add: { tr: "Klasör ekle", en: "Add folder" },
  adding: { tr: "Klasör seçiliyor…", en: "Choosing a folder…" },
  pickTitle: { tr: "Eşitlenecek klasörü seçin", en: "Choose the folder to sync" },
  readOnly: { tr: "Yalnızca bu bilgisayardan değişsin (öbür aygıtlar salt okur)", en: "Changed from this computer only (other devices only read it)" },
  pauseAll: { tr: "Tümünü duraklat", en: "Pause all" },
  resumeAll: { tr: "Tümünü sürdür", en: "Resume all" },
  rescan: { tr: "Yeniden tara", en: "Rescan" },
  pullNow: { tr: "Şimdi çek", en: "Fetch now" },
  pauseShort: { tr: "Duraklat", en: "Pause" },
  resumeShort: { tr: "Sürdür", en: "Resume" },
  removeShort: { tr: "Kaldır", en: "Remove" },
  openShort: { tr: "Klasörü aç", en: "Open folder" },
  pause: { tr: "{} duraklat", en: "Pause {}" },
  resume: { tr: "{} sürdür", en: "Resume {}" },
  remove: { tr: "{} kaldır", en: "Remove {}" },
  open: { tr: "{} aç", en: "Open {}" },
  removeTitle: { tr: "{} eşitlemeden çıkarılsın mı?", en: "Stop syncing {}?" },
  removeBody: {
    tr: "Klasör artık eşitlenmez. Bu bilgisayardaki dosyalar ve buluttaki kopyaları silinmez.",
    en: "The folder is no longer synced. The files on this computer and their copies in the cloud are not deleted.",
  },
  removeConfirm: { tr: "Eşitlemeden çıkar", en: "Stop syncing" },
  local: { tr: "Bu bilgisayarda", en: "On this computer" },
  remote: { tr: "Bulutta", en: "In the cloud" },
  mirrorRemote: { tr: "Cihaz {}: {}", en: "Device {}: {}" },
  mirrorDefault: { tr: "varsayılan ayna klasörü", en: "the default mirror folder" },
  secure: { tr: "Güvenli Alan", en: "Secure Area" },
  pass: { tr: "Şu anki geçiş", en: "Current pass" },
  passFile: { tr: "{} ({})", en: "{} ({})" },
  up: { tr: "gönderiliyor", en: "sending" },
  down: { tr: "alınıyor", en: "fetching" },
  queued: { tr: "{} dosya sırada", en: "{} files queued" },
  doneFiles: { tr: "{} dosya bitti", en: "{} files done" },
  perMinute: { tr: "{} dosya/dk", en: "{} files/min" },
  filesChart: { tr: "Zamana göre eşitleme hızı (dosya/dk)", en: "Sync speed over time (files/min)" },
  lastSync: { tr: "Son eşitleme: {}", en: "Last sync: {}" },
  never: { tr: "henüz yok", en: "not yet" },
  engine: { tr: "Eşitleme durumu", en: "Sync status" },
  conflicts: { tr: "Çakışmalar", en: "Conflicts" },
  conflictsNone: { tr: "Çakışma yok.", en: "No conflicts." },
  conflictWhat: {
    tr: "Bu dosya hem burada hem başka bir yerde değişti. İki sürüm de saklandı: ikisini açıp karşılaştırın, tutmak istediğinizi bırakın, sonra \"Çözüldü\" deyin.",
    en: "This file changed here and elsewhere. Both versions were kept: open and compare them, keep the one you want, then choose \"Resolved\".",
  },
  conflictLine: { tr: "cihaz {}, {}; bu sürüm {}, buluttaki {}", en: "device {}, {}; this version {}, the cloud's {}" },
  conflictOpen: { tr: "{} yerel kopyasını aç", en: "Open the local copy of {}" },
  conflictDone: { tr: "{} çözüldü", en: "{} resolved" },
  noLocal: { tr: "Bu dosyanın bu bilgisayarda kopyası yok.", en: "This file has no copy on this computer." },
  conflictsCount: { tr: "{} çakışma", en: "{} conflicts" },
  bandwidth: { tr: "Bant genişliği sınırı (kbit/sn, 0 = sınırsız)", en: "Bandwidth limit (kbit/s, 0 = no limit)" },
  apply: { tr: "Uygula", en: "Apply" },
  lastErrorLabel: { tr: "Son hata: {}", en: "Last error: {}" },
} satisfies Record<string, Text>;

export const KIND: Record<RowKind, Text> = {
  root: { tr: "Klasör", en: "Folder" },
  mirror: { tr: "Ayna", en: "Mirror" },
  share: { tr: "Paylaşılan ayna", en: "Shared mirror" },
};

export const STATE: Record<RowState, Text> = {
  loading: { tr: "Yükleniyor", en: "Loading" },
  paused: { tr: "Duraklatıldı", en: "Paused" },
  stopped: { tr: "Durdu", en: "Stopped" },
  disabled: { tr: "İlke gereği kapalı", en: "Off by policy" },
  offline: { tr: "Çevrimdışı", en: "Offline" },
  failed: { tr: "Hata", en: "Failed" },
  quota: { tr: "Alan dolu", en: "Storage full" },
  syncing: { tr: "Eşitleniyor", en: "Syncing" },
  waiting: { tr: "Bekliyor", en: "Waiting" },
  upToDate: { tr: "Güncel", en: "Up to date" },
  conflicts: { tr: "Çakışma var", en: "Conflicts" },
};

// Why the system stopped a folder (the folder check's codes); any other code has the generic text.
export const REASON: Record<string, Text> = {
  home: { tr: "Ev klasörünün tamamı eşitlenemez; içinden bir klasör seçin.", en: "A whole home folder cannot be synced; choose a folder inside it." },
  hidden: { tr: "Gizli klasörler eşitlenemez.", en: "Hidden folders cannot be synced." },
  system: { tr: "Sistem klasörleri eşitlenemez.", en: "System folders cannot be synced." },
  appdata: { tr: "Uygulama verisi klasörleri eşitlenemez.", en: "Application data folders cannot be synced." },
  root: { tr: "Bir diskin kökü eşitlenemez.", en: "The root of a disk cannot be synced." },
  other: { tr: "Klasör artık eşitlenemiyor: {}", en: "The folder can no longer be synced: {}" },
};
