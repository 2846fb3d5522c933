import type { Text } from "../../core/i18n";

export const TEXTS = {
  title: { tr: "Geliştirici araçları", en: "Developer tools" },
  none: { tr: "Henüz araç yok.", en: "No tools yet." },
} satisfies Record<string, Text>;
