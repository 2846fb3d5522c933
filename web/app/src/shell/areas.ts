// The areas of the main window, in the sidebar's order. An area with a screen names it; the others show
// what they will hold until their screen is built (web/README.md says how to add one).
import type { ComponentType } from "preact";
import type { Text } from "../core/i18n";
import { AssistantScreen } from "../screens/assistant/AssistantScreen";
import { AccountScreen } from "../screens/account/AccountScreen";
import { DevicesScreen } from "../screens/devices/DevicesScreen";
import { DeveloperScreen } from "../screens/developer/DeveloperScreen";
import { ExtensionsScreen } from "../screens/extensions/ExtensionsScreen";
import { SecureScreen } from "../screens/secure/SecureScreen";
import { SharingScreen } from "../screens/sharing/SharingScreen";
import { ProgramsScreen } from "../screens/programs/ProgramsScreen";
import { SettingsScreen } from "../screens/settings/SettingsScreen";
import { SyncScreen } from "../screens/sync/SyncScreen";
import { TransfersScreen } from "../screens/transfers/TransfersScreen";
import { VoiceScreen } from "../screens/voice/VoiceScreen";

export interface Area {
  readonly id: string;
  readonly label: Text;
  readonly icon: string;
  readonly screen: ComponentType | null;
  readonly about: Text; // what the area is for, shown while its screen is not there
}

export const AREAS: readonly Area[] = [
  { id: "account", label: { tr: "Hesap", en: "Account" }, icon: "●", screen: AccountScreen, about: { tr: "", en: "" } },
  { id: "sync", label: { tr: "Eşitleme", en: "Sync" }, icon: "⟳", screen: SyncScreen, about: { tr: "", en: "" } },
  { id: "transfers", label: { tr: "Aktarımlar", en: "Transfers" }, icon: "⇅", screen: TransfersScreen, about: { tr: "", en: "" } },
  {
    id: "devices",
    label: { tr: "Aygıtlar", en: "Devices" },
    icon: "▭",
    screen: DevicesScreen,
    about: { tr: "Bağlı aygıtlarınız, ekranları, sesleri, dosyaları ve klavye-fare paylaşımı burada olacak.", en: "Your linked devices, their screens, sound, files and keyboard and mouse sharing will be here." },
  },
  {
    id: "secure",
    label: { tr: "Güvenli Alan", en: "Secure Area" },
    icon: "◆",
    screen: SecureScreen,
    about: { tr: "Güvenli Alan'ı kurma, kilidini açma, kasa ve gizli bilgiler burada olacak.", en: "Setting up and unlocking the Secure Area, the vault and secrets will be here." },
  },
  {
    id: "extensions",
    label: { tr: "Uzantılar", en: "Extensions" },
    icon: "✚",
    screen: ExtensionsScreen,
    about: { tr: "Kurulu uzantılar, izinleri ve güncellemeleri burada olacak.", en: "Installed extensions, their permissions and updates will be here." },
  },
  {
    id: "programs",
    label: { tr: "Programlar", en: "Programs" },
    icon: "▦",
    screen: ProgramsScreen,
    about: { tr: "Program kataloğu, kurulum, güncelleme ve arka plan parçaları burada olacak.", en: "The program catalogue, installs, updates and background parts will be here." },
  },
  {
    id: "sharing",
    label: { tr: "Paylaşım", en: "Sharing" },
    icon: "⇄",
    screen: SharingScreen,
    about: { tr: "Bir siteyi ya da bağlantı noktasını bir aygıtla paylaşmak burada olacak.", en: "Sharing a site or a port with a device will be here." },
  },
  {
    id: "developer",
    label: { tr: "Geliştirici araçları", en: "Developer tools" },
    icon: "⌨",
    screen: DeveloperScreen,
    about: { tr: "SSH uçbirimleri, SFTP, PostgreSQL, MySQL, Redis ve git burada olacak.", en: "SSH terminals, SFTP, PostgreSQL, MySQL, Redis and git will be here." },
  },
  {
    id: "assistant",
    label: { tr: "Asistan işleri", en: "Assistant jobs" },
    icon: "✦",
    screen: AssistantScreen,
    about: { tr: "Bekleyen asistan işleri, onayları ve sonuçları burada olacak.", en: "Pending assistant jobs, their consent and results will be here." },
  },
  {
    id: "voice",
    label: { tr: "Sesli odalar", en: "Voice rooms" },
    icon: "♪",
    screen: VoiceScreen,
    about: { tr: "Sesli odalara katılma, aygıtlar ve konuşma düzeyleri burada olacak.", en: "Joining voice rooms, devices and speaking levels will be here." },
  },
  { id: "settings", label: { tr: "Ayarlar", en: "Settings" }, icon: "⚙", screen: SettingsScreen, about: { tr: "", en: "" } },
];

export function areaOf(route: string): Area {
  return AREAS.find((a) => a.id === route) ?? AREAS[0];
}
