// The developer tools, one tab each in the order the screen shows them: SSH terminals, the SFTP
// browser, the SQL consoles, the Redis console, git. Each tool's folder registers its panel here.
import type { ComponentType } from "preact";
import type { Text } from "../../core/i18n";

export interface DevTool {
  readonly id: string;
  readonly label: Text;
  readonly Panel: ComponentType;
}

export const DEV_TOOLS: DevTool[] = [
  // One line per tool: { id: "…", label: TEXTS.…, Panel: …Panel },
];
