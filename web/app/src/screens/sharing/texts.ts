import type { Text } from "../../core/i18n";

export const TEXTS = {
  title: { tr: "Paylaşım", en: "Sharing" },
  intro: {
    tr: "Bu bilgisayarın ağındaki bir siteyi ya da bağlantı noktasını diğer aygıtlarınıza açın, ya da başka bir aygıtınızın paylaşımını burada açın.",
    en: "Open a site or a port of this computer's network to your other devices, or open another device's share here.",
  },
  shareTitle: { tr: "Bir site ya da bağlantı noktası paylaş", en: "Share a site or a port" },
  target: { tr: "Adres", en: "Address" },
  targetHint: { tr: "Örnek: http://192.168.1.20:8080 ya da 127.0.0.1:5432", en: "For example http://192.168.1.20:8080 or 127.0.0.1:5432" },
  kind: { tr: "Tür", en: "Kind" },
  kindHttp: { tr: "Web sitesi", en: "Website" },
  kindTcp: { tr: "TCP bağlantı noktası", en: "TCP port" },
  kindUdp: { tr: "UDP bağlantı noktası", en: "UDP port" },
  needTarget: { tr: "Paylaşılacak adresi yazın.", en: "Type the address to share." },
  start: { tr: "Paylaş", en: "Share" },
  starting: { tr: "Adres denetleniyor…", en: "Checking the address…" },
  sharesTitle: { tr: "Bu bilgisayarın paylaşımları", en: "This computer's shares" },
  sharesEmpty: { tr: "Şu an paylaşılan bir şey yok.", en: "Nothing is shared now." },
  shareRow: { tr: "Paylaşım: {}", en: "Share: {}" },
  code: { tr: "Paylaşım kodu", en: "Share code" },
  codeHint: { tr: "Diğer aygıtınızda Paylaşım ekranında bu kodu yazın. Her izleyici için size sorulur.", en: "Type this code on your other device's Sharing screen. You are asked about every viewer." },
  viewersOf: { tr: "{} izleyicileri", en: "Viewers of {}" },
  noViewers: { tr: "Henüz izleyen yok.", en: "No one is viewing yet." },
  viewer: { tr: "{} ({})", en: "{} ({})" },
  viewerRoute: { tr: "{} ({}, {})", en: "{} ({}, {})" },
  peersUnread: { tr: "İzleyenler okunamadı.", en: "The viewers could not be read." },
  drop: { tr: "Çıkar", en: "Remove" },
  dropName: { tr: "{} izleyicisini çıkar", en: "Remove the viewer {}" },
  stop: { tr: "Paylaşımı durdur", en: "Stop sharing" },
  stopName: { tr: "{} paylaşımını durdur", en: "Stop sharing {}" },
  stopTitle: { tr: "{} paylaşımı durdurulsun mu?", en: "Stop sharing {}?" },
  stopBody: { tr: "İzleyenlerin bağlantısı hemen kesilir.", en: "Everyone viewing it is cut off at once." },
  openTitle: { tr: "Başka bir aygıtın paylaşımını aç", en: "Open another device's share" },
  codeField: { tr: "Paylaşım kodu", en: "Share code" },
  needCode: { tr: "Paylaşan aygıtta gösterilen kodu yazın.", en: "Type the code the sharing device shows." },
  open: { tr: "Aç", en: "Open" },
  opening: { tr: "Bağlanılıyor… (paylaşan aygıtta onay bekleniyor)", en: "Connecting… (waiting for the sharing device's consent)" },
  viewsTitle: { tr: "Burada açık paylaşımlar", en: "Shares open here" },
  viewRow: { tr: "Açık paylaşım: {}", en: "Open share: {}" },
  stateConnecting: { tr: "Bağlanılıyor", en: "Connecting" },
  stateOpen: { tr: "Açık", en: "Open" },
  stateError: { tr: "Açılamadı", en: "Could not open" },
  stateClosed: { tr: "Kapandı", en: "Closed" },
  openPort: { tr: "Bu bilgisayarda 127.0.0.1:{} adresinden ulaşılır.", en: "Reachable on this computer at 127.0.0.1:{}." },
  openSite: { tr: "Site kendi penceresinde açıldı.", en: "The site opened in a window of its own." },
  close: { tr: "Kapat", en: "Close" },
  closeName: { tr: "{} paylaşımını kapat", en: "Close the share {}" },
  forget: { tr: "Listeden kaldır", en: "Remove from the list" },
  forgetName: { tr: "{} listeden kaldır", en: "Remove {} from the list" },
} satisfies Record<string, Text>;

// A viewer's connection states as the sharing side shows them; others as the system names them.
export const PEER_STATES: Readonly<Record<string, Text>> = {
  new: { tr: "yeni", en: "new" },
  connecting: { tr: "bağlanıyor", en: "connecting" },
  connected: { tr: "bağlı", en: "connected" },
  disconnected: { tr: "bağlantı koptu", en: "disconnected" },
  failed: { tr: "bağlantı kurulamadı", en: "failed" },
  closed: { tr: "kapandı", en: "closed" },
};

// The road a viewer's connection takes.
export const PEER_ROUTES: Readonly<Record<string, Text>> = {
  host: { tr: "doğrudan", en: "direct" },
  srflx: { tr: "NAT üzerinden doğrudan", en: "direct through NAT" },
  relay: { tr: "aktarıcı üzerinden", en: "through a relay" },
};
