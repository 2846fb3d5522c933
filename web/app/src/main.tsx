// Start of the main window's application. The pages of web/ui have loaded before it (index.html), so the
// bridge is there: the page reports its language to the back end, says it is ready once the first command
// answered, and draws the window. Other windows that are served the same page (scene and picture-in-
// picture windows) keep to their own scripts.
import { render } from "preact";
import { call } from "./core/bridge";
import { langOf, setLang } from "./core/i18n";
import { App } from "./shell/App";
import { startAccount } from "./screens/account/account";
import { startHub } from "./hub/hub";
import { startSsh } from "./screens/developer/ssh/ssh";
import { startDevices } from "./screens/devices/devices";
import { startKvm } from "./screens/devices/kvm/kvm";
import { startAssistant } from "./screens/assistant/assistant";
import { startExtensions } from "./screens/extensions/extensions";
import { startSharing } from "./screens/sharing/sharing";
import { startSync } from "./screens/sync/sync";
import { startTransfers } from "./screens/transfers/transfers";
import { startPrograms } from "./screens/programs/programs";
import { startVoice } from "./screens/voice/voice";
import { LANGUAGE_KEY } from "./screens/settings/SettingsScreen";
import { applySavedBgMax } from "./screens/settings/ExtBackgrounds";
import { keepFocusInPlace } from "./ui/focusRescue";
import "./styles/main.css";

const MAIN = location.pathname === "/" || location.pathname === "/index.html";

function start(): void {
  // A language chosen in the settings comes before the system's.
  function chosenLanguage(): string | null {
    try {
      return localStorage.getItem(LANGUAGE_KEY);
    } catch {
      return null;
    }
  }
  const tag = chosenLanguage() || navigator.language || "";
  const lang = langOf(tag);
  setLang(lang);
  document.documentElement.lang = lang;
  void call("app_set_ui_lang", { lang: tag }).catch(() => {});
  // Extensions read the language the window shows (their system information), not the system's.
  void call("ext_ui_language", { lang }).catch(() => {});
  // The limit of extension backgrounds the person chose (the back end starts each run at its default).
  applySavedBgMax();

  // The stores listen before anything is drawn: no event of the start is missed.
  startSync();
  startTransfers();
  startAccount();
  startHub();
  startDevices();
  startKvm();
  startExtensions();
  startAssistant();
  startSharing();
  startVoice();
  startSsh();
  startPrograms();

  call("app_platform", {}).then(
    (platform) => {
      document.body.dataset.platform = String(platform);
      document.body.dataset.ready = "1";
    },
    (e: unknown) => {
      document.body.dataset.ready = "0";
      console.error("app_platform", e);
    },
  );

  const root = document.getElementById("app");
  document.body.classList.add("main-window");
  if (root) {
    keepFocusInPlace(root);
    render(<App />, root);
  }
}

if (MAIN) start();
