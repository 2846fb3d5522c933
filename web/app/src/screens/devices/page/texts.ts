// Texts of a device's page beyond the area's common ones.
import type { Text } from "../../../core/i18n";

export const PIC = {
  thisComputer: { tr: "Bu bilgisayar", en: "This computer" },
  noPath: { tr: "yol yok", en: "no path" },
  summary: { tr: "{} ile bağlantı: {}, yol: {} {}", en: "Link to {}: {}, path: {} {}" },
  tabs: { tr: "{} aygıtının bölümleri", en: "Sections of {}" },
  lastSeen: { tr: "Son görülme", en: "Last seen" },
  version: { tr: "Sürüm", en: "Version" },
  session: { tr: "Oturum", en: "Session" },
  disconnected: { tr: "Bağlantı kesildi.", en: "Disconnected." },
  fails: { tr: "Bağlantıdaki son sorunlar", en: "Latest problems on the link" },
  failLocal: { tr: "{}: bu bilgisayarda durdu: {}", en: "{}: stopped on this computer: {}" },
  failRemote: { tr: "{}: {} tarafında durdu: {}", en: "{}: stopped on {}: {}" },
  failDismiss: { tr: "Kapat", en: "Dismiss" },
  failDismissName: { tr: "{} sorununu kapat", en: "Dismiss the problem with {}" },
} satisfies Record<string, Text>;

// What to do about a link failure whose cause the system names, beyond a fix the capability carries.
export const FAIL_TODO: Readonly<Record<string, Text>> = {
  peer_offline: {
    tr: "Cihaz bağlantıda değil: açık ve ağa bağlı olduğunu denetleyin, sonra yeniden bağlanın.",
    en: "The device is not reachable: check that it is on and online, then connect again.",
  },
  key_mismatch: {
    tr: "Cihazın kimlik anahtarı bilinenle eşleşmiyor: iki ekrandaki parmak izini karşılaştırın; aynı değilse bağlanmayın.",
    en: "The device's identity key does not match the known one: compare the fingerprint on both screens, and do not connect if they differ.",
  },
  peer_too_old: { tr: "Karşı taraftaki uygulamayı güncelleyin.", en: "Update the application on the other side." },
  bulk_timeout: {
    tr: "Veri yolu yanıt vermeyi bıraktı: yeniden deneyin; sürerse bağlantıyı kesip yeniden bağlanın.",
    en: "The data path stopped answering: try again, and if it goes on, disconnect and connect again.",
  },
  bulk_failed: {
    tr: "Veri yolu kurulamadı: yeniden deneyin; sürerse bağlantıyı kesip yeniden bağlanın.",
    en: "The data path could not be set up: try again, and if it goes on, disconnect and connect again.",
  },
};
