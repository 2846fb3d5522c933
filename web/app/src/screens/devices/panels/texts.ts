// Texts of the device panels beyond the area's common ones.
import type { Text } from "../../../core/i18n";

export const PERM = {
  mayDo: { tr: "{} bu bilgisayarda", en: "{} on this computer" },
  grantLabel: { tr: "{}: {}", en: "{}: {}" },
  ports: { tr: "İzin verilen bağlantı noktaları (virgülle)", en: "Ports allowed (comma-separated)" },
  fromIt: { tr: "Bu aygıtın size verdikleri", en: "What this device allows you" },
} satisfies Record<string, Text>;

export const TAB = {
  caps: { tr: "Yetenekler", en: "Capabilities" },
  files: { tr: "Dosya gönder", en: "Send files" },
  browse: { tr: "Dosyalar ve sürücüler", en: "Files and drives" },
  clipboard: { tr: "Pano", en: "Clipboard" },
  kvm: { tr: "Klavye ve fare", en: "Keyboard and mouse" },
  tunnels: { tr: "Tüneller", en: "Tunnels" },
  permissions: { tr: "İzinler ve denetim", en: "Permissions and audit" },
} satisfies Record<string, Text>;
