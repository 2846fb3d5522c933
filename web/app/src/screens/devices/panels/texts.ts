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

export const CLIP = {
  history: { tr: "Pano geçmişi", en: "Clipboard history" },
  historyEmpty: { tr: "Bu oturumda {} ile henüz pano öğesi alınıp verilmedi.", en: "No clipboard item was exchanged with {} in this session yet." },
  sent: { tr: "bu bilgisayardan gönderildi", en: "sent from this computer" },
  receivedFrom: { tr: "{} aygıtından geldi", en: "came from {}" },
  copy: { tr: "Panoya yeniden kopyala", en: "Copy to the clipboard again" },
  copyName: { tr: "{} ({}) panoya yeniden kopyala", en: "Copy the {} ({}) to the clipboard again" },
  copying: { tr: "Kopyalanıyor…", en: "Copying…" },
  copied: { tr: "Panoya kopyalandı.", en: "Copied to the clipboard." },
  fileNotCopied: { tr: "Dosyalar panoya konmaz; aktarım olarak gelir.", en: "Files are not put on the clipboard; they come as a transfer." },
  paste: { tr: "Panodan yapıştır", en: "Paste from the clipboard" },
  pasteAbout: { tr: "Panodaki görseli ya da dosya yöneticisinde kopyalanan dosyaları bu pencereye alır.", en: "Takes the picture on the clipboard, or the files copied in a file manager, into this window." },
  pasteImage: { tr: "Görseli yapıştır", en: "Paste the picture" },
  pasting: { tr: "Yapıştırılıyor…", en: "Pasting…" },
  pasteFiles: { tr: "Dosyaları yapıştır", en: "Paste the files" },
  pastingFiles: { tr: "Dosyalar okunuyor…", en: "Reading the files…" },
  noPicture: { tr: "Panoda görsel yok.", en: "There is no picture on the clipboard." },
  pictureAlt: { tr: "Panodaki görsel, {}×{}", en: "The picture on the clipboard, {}×{}" },
  pictureLine: { tr: "{}×{} piksel · {}", en: "{}×{} pixels · {}" },
  noFiles: { tr: "Panoda dosya yok (ya da izin verilmedi).", en: "There are no files on the clipboard (or they were not allowed)." },
  filesCount: { tr: "{} dosya yapıştırıldı.", en: "{} files pasted." },
  filesList: { tr: "Yapıştırılan dosyalar", en: "Pasted files" },
} satisfies Record<string, Text>;
