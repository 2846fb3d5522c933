// Texts of the window's frame.
import type { Text } from "../core/i18n";

export const TEXTS = {
  product: { tr: "Velorn Omnidesk", en: "Velorn Omnidesk" },
  areas: { tr: "Alanlar", en: "Areas" },
  emergencyStop: { tr: "Acil durdur", en: "Emergency stop" },
  emergencyStopped: {
    tr: "Durduruldu: ekran izleme, ses, mikrofon, klavye ve fare denetimi kesildi; kenar geçişi 30 sn duraklatıldı.",
    en: "Stopped: screen viewing, sound, microphone, keyboard and mouse control were cut; edge switching is paused for 30 s.",
  },
  emergencyRearm: { tr: "Kenar geçişini şimdi aç", en: "Turn edge switching back on now" },
  emergencyRearmed: {
    tr: "Durduruldu: ekran izleme, ses, mikrofon, klavye ve fare denetimi kesildi; kenar geçişi yeniden açık.",
    en: "Stopped: screen viewing, sound, microphone, keyboard and mouse control were cut; edge switching is back on.",
  },
  comingLater: { tr: "Bu alanın ekranı henüz yok.", en: "This area has no screen yet." },
  skip: { tr: "İçeriğe geç", en: "Skip to content" },
} satisfies Record<string, Text>;
