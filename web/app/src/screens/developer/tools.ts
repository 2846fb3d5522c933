// The developer tools, one tab each in the order the screen shows them: SSH terminals, the SFTP
// browser, the SQL consoles, the Redis console, git. Each tool's folder registers its panel here.
import type { ComponentType } from "preact";
import type { Text } from "../../core/i18n";
import { GitPanel } from "./git/GitPanel";
import { TEXTS as GIT } from "./git/texts";
import { RedisPanel } from "./redis/RedisPanel";
import { TEXTS as REDIS } from "./redis/texts";
import { MySqlPanel, PostgresPanel } from "./sql/panels";
import { TEXTS as SQL } from "./sql/texts";

export interface DevTool {
  readonly id: string;
  readonly label: Text;
  readonly Panel: ComponentType;
}

export const DEV_TOOLS: DevTool[] = [
  // One line per tool: { id: "…", label: TEXTS.…, Panel: …Panel },
  { id: "postgresql", label: SQL.postgres, Panel: PostgresPanel },
  { id: "mysql", label: SQL.mysql, Panel: MySqlPanel },
  { id: "redis", label: REDIS.tool, Panel: RedisPanel },
  { id: "git", label: GIT.tool, Panel: GitPanel },
];
