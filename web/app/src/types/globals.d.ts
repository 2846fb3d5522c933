// What the pages of web/ui put on window before this application starts (index.html loads them first).
import type { CommandArgs, CommandName, VelornChannel } from "@velorn/commands";

declare global {
  // `signal` ends the request (a command writing its answer in pieces then stops); `onRows` sees each run
  // of an answer that comes in rows as it arrives, with the text that opened its array.
  interface VelornInvokeOptions {
    signal?: AbortSignal;
    onRows?: (rows: unknown[], head: string) => void;
  }
  interface VelornBridge {
    invoke<K extends CommandName>(name: K, args: CommandArgs[K], options?: VelornInvokeOptions): Promise<unknown>;
    listen(event: string, callback: (payload: unknown) => void): () => void;
    Channel: new (onmessage?: (message: unknown) => void) => VelornChannel;
  }
  interface Window {
    velorn: VelornBridge;
    // web/ui/shown-text.js: a name from outside as lists show it (codes for what would hide or reorder it).
    velornText?: { shown(text: string, max?: number): string };
  }
}
