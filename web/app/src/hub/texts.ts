import type { Text } from "../core/i18n";

export const TEXTS = {
  name: { tr: "Hizmet bağlantısı", en: "Service connection" },
  off: { tr: "Hizmete bağlı değil (oturum açılmadı)", en: "Not connected to the service (not signed in)" },
  connecting: { tr: "Hizmete bağlanıyor…", en: "Connecting to the service…" },
  connected: { tr: "Hizmete bağlı", en: "Connected to the service" },
  reconnecting: { tr: "Yeniden bağlanıyor ({}); {} sn sonra", en: "Reconnecting ({}); in {} s" },
} satisfies Record<string, Text>;

export const REASONS = {
  offline: { tr: "hizmete ulaşılamıyor", en: "the service cannot be reached" },
  refused: { tr: "kimlik kabul edilmedi", en: "the credential was refused" },
  credential: { tr: "bağlantı bileti alınamadı", en: "no connection ticket could be had" },
  closed: { tr: "hizmet bağlantıyı kapattı", en: "the service closed the connection" },
  silent: { tr: "hizmetten yanıt gelmiyor", en: "the service stopped answering" },
  replaced: { tr: "bu cihazın başka bir bağlantısı açıldı", en: "another connection of this device took over" },
} satisfies Record<string, Text>;
