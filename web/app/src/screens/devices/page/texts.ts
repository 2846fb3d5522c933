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
} satisfies Record<string, Text>;
