import type { Text } from "../../core/i18n";

export const TEXTS = {
  title: { tr: "Hesap", en: "Account" },
  starting: { tr: "Hesap bilgileri okunuyor…", en: "Reading the account…" },
  signInTitle: { tr: "Giriş yap", en: "Sign in" },
  signInIntro: {
    tr: "Dosyalarınızı eşitlemek, aygıtlarınızı bağlamak ve programlarınızı kullanmak için hesabınızla giriş yapın.",
    en: "Sign in with your account to sync your files, link your devices and use your programs.",
  },
  login: { tr: "E-posta ya da kullanıcı adı", en: "E-mail or user name" },
  password: { tr: "Parola", en: "Password" },
  signIn: { tr: "Giriş yap", en: "Sign in" },
  signingIn: { tr: "Giriş yapılıyor…", en: "Signing in…" },
  needBoth: { tr: "E-posta ya da kullanıcı adını ve parolayı yazın.", en: "Type your e-mail or user name and your password." },
  signedInAs: { tr: "Giriş yapıldı: {}", en: "Signed in as {}" },
  offline: {
    tr: "Hizmete şu an ulaşılamıyor; oturum bu bilgisayarda açık. Bağlantı gelince yeniden denenir.",
    en: "The service cannot be reached now; you stay signed in on this computer. It is tried again when the connection is back.",
  },
  retry: { tr: "Yeniden dene", en: "Try again" },
  device: { tr: "Bu bilgisayar", en: "This computer" },
  deviceRegistered: { tr: "Eşitleme cihazı olarak kayıtlı: {} (no. {})", en: "Registered for sync as {} (no. {})" },
  deviceRegistering: { tr: "Eşitleme cihazı olarak kaydediliyor…", en: "Registering for sync…" },
  deviceFailed: { tr: "Bu bilgisayar eşitleme cihazı olarak kaydedilemedi.", en: "This computer could not be registered for sync." },
  unlink: { tr: "Eşitlemeden ayır", en: "Unlink from sync" },
  unlinkTitle: { tr: "Bu bilgisayar eşitlemeden ayrılsın mı?", en: "Unlink this computer from sync?" },
  unlinkBody: {
    tr: "Eşitleme durur; bu bilgisayarın eşitleme kaydı ve klasör listesi buradan silinir. Dosyalarınız yerinde kalır. Yeniden kaydedilirse yeni bir eşitleme cihazı olur.",
    en: "Sync stops; this computer's sync registration and folder list are removed from it. Your files stay where they are. Registered again, it becomes a new sync device.",
  },
  unlinked: { tr: "Bu bilgisayar eşitlemeden ayrıldı; dosyaları yerinde.", en: "This computer was unlinked from sync; its files are where they were." },
  registerAgain: { tr: "Yeniden kaydet", en: "Register again" },
  deviceNone: { tr: "Eşitleme cihazı olarak henüz kayıtlı değil.", en: "Not registered for sync yet." },
  signOut: { tr: "Oturumu kapat", en: "Sign out" },
  signOutTitle: { tr: "Oturum kapatılsın mı?", en: "Sign out?" },
  signOutStops: {
    tr: "Eşitleme durur ve oturum anahtarı bu bilgisayardan silinir; aygıt bağlantıları ve bulut aktarımları yeniden giriş yapılana kadar başlamaz.",
    en: "Sync stops and the session key is removed from this computer; device links and cloud transfers do not start again until you sign in.",
  },
  signOutKeeps: {
    tr: "Bilgisayardaki dosyalarınız ve bu cihazın kaydı kalır.",
    en: "Your files on this computer and this device's registration stay.",
  },
  signedOut: {
    tr: "Oturum kapatıldı: eşitleme durdu, oturum anahtarı silindi. Dosyalarınız ve cihaz kaydı yerinde.",
    en: "Signed out: sync stopped and the session key was removed. Your files and the device registration are still here.",
  },
  expired: { tr: "Oturumun süresi dolmuş; yeniden giriş yapın.", en: "Your session has expired; sign in again." },
  notSignedIn: { tr: "Giriş yapılmadı", en: "Not signed in" },
  badgeOffline: { tr: "{} (çevrimdışı)", en: "{} (offline)" },
} satisfies Record<string, Text>;
