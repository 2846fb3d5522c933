// The two SQL consoles as the developer tools list them.
import { SqlPanel } from "./SqlPanel";

export const PostgresPanel = () => <SqlPanel dbType="postgresql" />;
export const MySqlPanel = () => <SqlPanel dbType="mysql" />;
