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
    tr: "Bu aygıtı gösteren sahne yok. Aşağıdan yeni bir sahne kurabilirsiniz.",
    en: "No scene shows this device. You can set up a new scene below.",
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

export const MAP = {
  title: { tr: "Monitör eşlemesi", en: "Monitor map" },
  empty: { tr: "{} ekranları bir kez görüntülenince monitörleri burada listelenir.", en: "The monitors of {} are listed here once its screens have been viewed." },
  monitorsOf: { tr: "{} monitörleri", en: "Monitors of {}" },
  primary: { tr: "birincil", en: "primary" },
  missing: { tr: "şu an bildirilmiyor", en: "not reported now" },
  modeOf: { tr: "{}: görünüm", en: "{}: in the view" },
  localOf: { tr: "{}: bu bilgisayarda hangi monitörde", en: "{}: on which monitor here" },
  anyLocal: { tr: "Seçim yok", en: "No choice" },
  goneLocal: { tr: "{} (artık yok)", en: "{} (gone)" },
  activeOf: { tr: "{} şimdi gösterilsin", en: "Show {} now" },
  shows: { tr: "Görünüm {} monitör gösterir.", en: "The view shows {} monitors." },
  showsNone: { tr: "Bu eşlemeyle görünüm hiçbir monitör göstermez.", en: "With this map the view shows no monitor." },
  save: { tr: "Eşlemeyi kaydet", en: "Save the map" },
  saving: { tr: "Kaydediliyor…", en: "Saving…" },
  saved: { tr: "Eşleme kaydedildi.", en: "The map was saved." },
  savedLive: { tr: "Eşleme kaydedildi; açık görünüm ona göre değişti.", en: "The map was saved; the open view follows it." },
  unsaved: { tr: "Kaydedilmemiş değişiklikler var.", en: "There are unsaved changes." },
} satisfies Record<string, Text>;

export const MAP_MODE: Readonly<Record<"show" | "exclude" | "switchable", Text>> = {
  show: { tr: "Göster", en: "Show" },
  exclude: { tr: "Gösterme", en: "Leave out" },
  switchable: { tr: "Sırayla göster", en: "Show in turn" },
};

export const SCENE_EDIT = {
  newScene: { tr: "Yeni sahne", en: "New scene" },
  edit: { tr: "Düzenle", en: "Edit" },
  editNamed: { tr: "{} sahnesini düzenle", en: "Edit the scene {}" },
  editing: { tr: "{} sahnesi", en: "The scene {}" },
  remove: { tr: "Sil", en: "Delete" },
  removeNamed: { tr: "{} sahnesini sil", en: "Delete the scene {}" },
  removeTitle: { tr: "{} sahnesi silinsin mi?", en: "Delete the scene {}?" },
  removeBody: { tr: "Sahne, kısayolu ve gösterdiği tüm ekranlarla birlikte silinir; çalışıyorsa sahneler kapanır.", en: "The scene goes with its hotkey and every screen it shows; if it is running, the scenes close." },
  removeIt: { tr: "Sahneyi sil", en: "Delete the scene" },
  name: { tr: "Sahnenin adı", en: "Scene name" },
  hotkey: { tr: "Kısayol", en: "Hotkey" },
  hotkeyHint: { tr: "Örnek: Ctrl+Alt+Shift+2. Her sahnenin kısayolu ayrı olmalı.", en: "For example Ctrl+Alt+Shift+2. Each scene needs a hotkey of its own." },
  hotkeyMissing: { tr: "Bir kısayol yazın.", en: "Type a hotkey." },
  mic: { tr: "Sahne çalışırken mikrofon aygıtlarına gitsin", en: "Send the microphone to the scene's devices while it runs" },
  screens: { tr: "Bu bilgisayarın monitörleri", en: "This computer's monitors" },
  screenOn: { tr: "{} monitöründe", en: "On {}" },
  nothing: { tr: "Hiçbiri", en: "Nothing" },
  otherDevice: { tr: "başka aygıtın ekranı (korunur)", en: "another device's screen (kept)" },
  noRemote: { tr: "{} monitörleri, ekranları bir kez görüntülenince seçilebilir.", en: "The monitors of {} can be chosen once its screens have been viewed." },
  noLocal: { tr: "Bu bilgisayarın monitörleri okunamadı.", en: "This computer's monitors could not be read." },
  save: { tr: "Sahneyi kaydet", en: "Save the scene" },
  saving: { tr: "Kaydediliyor…", en: "Saving…" },
  saved: { tr: "Sahne kaydedildi.", en: "The scene was saved." },
  removed: { tr: "Sahne silindi.", en: "The scene was deleted." },
  cancel: { tr: "Vazgeç", en: "Cancel" },
  settings: { tr: "Sahne ayarları", en: "Scene settings" },
  audio: { tr: "Sahnedeki aygıtların sesi bu bilgisayarda çalsın", en: "Play the sound of the scene's devices on this computer" },
  micAll: { tr: "Sahnelerde mikrofon aygıtlara gitsin", en: "Send the microphone to the devices in scenes" },
  superKeys: { tr: "Sistem tuşları (Super) sahne penceresinde aygıta gitsin", en: "Send system keys (Super) to the device in a scene window" },
  shortcuts: { tr: "Sistem kısayollarını ayarla", en: "Set up the system shortcuts" },
  shortcutsAbout: { tr: "Sahne kısayolları uygulama açıkken sistem genelinde çalışır.", en: "Scene hotkeys work system-wide while the application runs." },
  unsupported: { tr: "Bu sistemde kısayollar sistem ayarlarından yönetilmez; sahne kısayolları doğrudan kaydedilir.", en: "On this system shortcuts are not managed in the system settings; scene hotkeys are registered directly." },
} satisfies Record<string, Text>;
