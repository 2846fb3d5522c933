// The panels of one device's page, in the order the page shows them. Each feature that acts on a linked
// device (its screens, sound, files, keyboard and mouse, tunnels, scenes, grants) registers its panel
// here; the device page (DevicesScreen) renders the chosen one for the device the person picked.
import type { ComponentType } from "preact";
import type { Text } from "../../core/i18n";
import { ScenesPanel } from "./media/ScenesPanel";
import { ScreensPanel } from "./media/ScreensPanel";
import { SoundPanel } from "./media/SoundPanel";
import { TEXTS as MEDIA } from "./media/texts";

// What a panel knows of its device: the id commands take, the name to show (from outside: pass it
// through shown()), and whether a session to it is up now.
export interface DeviceRef {
  readonly id: string;
  readonly name: string;
  readonly online: boolean;
}

export interface DeviceTab {
  readonly id: string;
  readonly label: Text;
  readonly Panel: ComponentType<{ device: DeviceRef }>;
}

export const DEVICE_TABS: DeviceTab[] = [
  // One line per panel: { id: "…", label: TEXTS.…, Panel: …Panel },
  { id: "screens", label: MEDIA.screensTab, Panel: ScreensPanel },
  { id: "sound", label: MEDIA.soundTab, Panel: SoundPanel },
  { id: "scenes", label: MEDIA.scenesTab, Panel: ScenesPanel },
];
