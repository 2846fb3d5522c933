import type { Text } from "../../../core/i18n";
import type { ShareState } from "./model";

export const TEXTS = {
  screensTab: { tr: "Ekranlar", en: "Screens" },
  soundTab: { tr: "Ses ve mikrofon", en: "Sound and microphone" },
  scenesTab: { tr: "Sahneler", en: "Scenes" },
  notLinkId: { tr: "Bu aygıtın kimliği bağlantı komutlarının beklediği biçimde değil.", en: "This device's id is not in the form the link commands take." },
  offline: { tr: "Aygıt şu an bağlı değil.", en: "The device is not connected now." },

  // Screens
  screensTitle: { tr: "{} ekranları", en: "Screens of {}" },
  screensIntro: {
    tr: "Aygıtın ekranlarını burada görüntüleyin; resmin üzerinde fare ve klavye aygıta gider.",
    en: "View the device's screens here; over the picture the mouse and keyboard go to the device.",
  },
  view: { tr: "Ekranı görüntüle", en: "View the screen" },
  viewing: { tr: "Bağlanıyor…", en: "Connecting…" },
  stopView: { tr: "Görüntülemeyi durdur", en: "Stop viewing" },
  fullscreen: { tr: "Tam ekran", en: "Full screen" },
  leaveFullscreen: { tr: "Tam ekrandan çık", en: "Leave full screen" },
  pictureOf: { tr: "{} ekranının resmi", en: "Picture of {}'s screen" },
  viewStopped: { tr: "Görüntüleme bitti: {}", en: "The view ended: {}" },
  noViewPage: { tr: "Görüntüleme sayfası yüklenmedi.", en: "The viewer page did not load." },
  waitingPicture: { tr: "İlk resim bekleniyor…", en: "Waiting for the first picture…" },

  // Sound
  soundTitle: { tr: "Aygıttan gelen ses", en: "Sound from the device" },
  listen: { tr: "Bağlı aygıtların sesini dinle", en: "Listen to linked devices' sound" },
  hearThis: { tr: "Bu aygıtın sesini çal", en: "Play this device's sound" },
  volume: { tr: "{} ses düzeyi", en: "Volume of {}" },
  modeLegend: { tr: "Hangi aygıtlar duyulur", en: "Which devices are heard" },
  modeMix: { tr: "Hepsi birlikte", en: "All of them together" },
  modeFollow: { tr: "Yalnızca görüntülenen ya da denetlenen aygıt", en: "Only the device viewed or controlled" },
  peerState: { tr: "Durum: {}", en: "State: {}" },
  peerNone: { tr: "Bu aygıttan ses alınmıyor.", en: "No sound is coming from this device." },
  failure: { tr: "Neden: {}", en: "Reason: {}" },
  sharingTo: { tr: "Bu bilgisayarın sesi bu aygıta gidiyor.", en: "This computer's sound goes to this device." },
  sharingPaused: { tr: "Bu bilgisayarın sesi bu aygıta açık, şu an gönderilmiyor.", en: "This computer's sound is open to this device, not being sent now." },
  stopShare: { tr: "Ses paylaşımını durdur", en: "Stop sharing the sound" },
  noLevels: {
    tr: "Ses sistemin varsayılan çıkışından çalınır.",
    en: "The sound plays on the system's default output.",
  },

  micTitle: { tr: "Aygıta giden mikrofon", en: "Microphone to the device" },
  micSend: { tr: "Mikrofonumu bu aygıta gönder", en: "Send my microphone to this device" },
  micAllOff: {
    tr: "Mikrofon tüm aygıtlara gidiyordu; şimdi hiçbirine gitmiyor.",
    en: "The microphone went to every device; now it goes to none.",
  },
  micViewed: { tr: "Aygıt görüntülenirken mikrofon ona da gider.", en: "While the device is viewed the microphone goes to it as well." },
  micState: { tr: "Mikrofon: {}", en: "Microphone: {}" },
  micCaptureError: { tr: "Mikrofon açılamadı: {}", en: "The microphone could not be opened: {}" },
  serving: { tr: "Bu aygıtın mikrofonu burada kayıt aygıtı olarak kullanılıyor.", en: "This device's microphone is in use here as a recording device." },
  stopServing: { tr: "Aygıtın mikrofonunu kapat", en: "Turn the device's microphone off" },

  // Scenes
  scenesTitle: { tr: "{} gösteren sahneler", en: "Scenes showing {}" },
  scenesIntro: {
    tr: "Bir sahne, aygıtın ekranlarını bu bilgisayarın ekranlarında tam ekran gösterir; kısayol tuşuyla da çalışır.",
    en: "A scene shows the device's screens full screen on this computer's monitors; its hotkey runs it too.",
  },
  scenesEmpty: {
    tr: "Bu aygıtı gösteren sahne yok. Sahneler, KVM ayarlarındaki ekran düzeninden kurulur.",
    en: "No scene shows this device. Scenes are set up from the screen layout of the KVM settings.",
  },
  sceneName: { tr: "Sahne {}", en: "Scene {}" },
  sceneScreens: { tr: "{} ekran · kısayol {}", en: "{} screens · hotkey {}" },
  sceneActive: { tr: "çalışıyor", en: "running" },
  run: { tr: "Çalıştır", en: "Run" },
  runNamed: { tr: "{} sahnesini çalıştır", en: "Run the scene {}" },
  home: { tr: "Sahneleri kapat", en: "Close the scenes" },
  sceneFailed: { tr: "Sahne uygulanamadı: {}", en: "The scene could not be applied: {}" },
  refresh: { tr: "Yenile", en: "Refresh" },
} as const;

export const SHARE_STATES: Record<ShareState, Text> = {
  connecting: { tr: "bağlanıyor", en: "connecting" },
  live: { tr: "açık", en: "live" },
  gated: { tr: "beklemede", en: "held back" },
  failed: { tr: "başarısız", en: "failed" },
  stopped: { tr: "durdu", en: "stopped" },
};
