// Texts of the shared controls.
import type { Text } from "../core/i18n";

export const TEXTS = {
  stopWaiting: { tr: "Beklemeyi bırak", en: "Stop waiting" },
  waiting: { tr: "Bekleniyor…", en: "Waiting…" },
  confirm: { tr: "Onayla", en: "Confirm" },
  cancel: { tr: "Vazgeç", en: "Cancel" },
  close: { tr: "Kapat", en: "Close" },
  speedChart: { tr: "Zamana göre hız", en: "Speed over time" },
  speedNow: { tr: "şu an {}", en: "now {}" },
  noSpeed: { tr: "henüz ölçülmedi", en: "not measured yet" },
  progress: { tr: "{}: {}", en: "{}: {}" },
} satisfies Record<string, Text>;
