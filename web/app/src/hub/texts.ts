import type { Text } from "../core/i18n";

export const TEXTS = {
  off: { tr: "Hizmet bağlantısı: yok (oturum açılmadı)", en: "Service connection: none (not signed in)" },
  connecting: { tr: "Hizmet bağlantısı: bağlanıyor…", en: "Service connection: connecting…" },
  connected: { tr: "Hizmet bağlantısı: bağlı", en: "Service connection: connected" },
  reconnecting: { tr: "Hizmet bağlantısı: yeniden bağlanıyor ({}), {} sn sonra", en: "Service connection: reconnecting ({}), in {} s" },
} satisfies Record<string, Text>;

export const REASONS = {
  offline: { tr: "hizmete ulaşılamıyor", en: "the service cannot be reached" },
  refused: { tr: "kimlik kabul edilmedi", en: "the credential was refused" },
  credential: { tr: "bağlantı bileti alınamadı", en: "no connection ticket could be had" },
  closed: { tr: "hizmet bağlantıyı kapattı", en: "the service closed the connection" },
  silent: { tr: "hizmetten yanıt gelmiyor", en: "the service stopped answering" },
  replaced: { tr: "bu cihazın başka bir bağlantısı açıldı", en: "another connection of this device took over" },
} satisfies Record<string, Text>;
