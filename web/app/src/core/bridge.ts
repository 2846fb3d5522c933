// The page's road to native code: every call goes through `call`, typed by the command table (a name or
// an argument the table does not have fails the build), and events through `on`.
import type { CommandArgs, CommandName } from "@velorn/commands";

// A command's rejection: `detail` is what the command answered (usually the system's own text). A call
// that failed on its way (the request could not be made, or its answer was cut off) is `broken`, with the
// engine's text as detail: it is never taken for an answer.
export class CommandError extends Error {
  readonly command: string;
  readonly detail: unknown;
  readonly broken: boolean;
  constructor(command: string, detail: unknown, broken = false) {
    super(typeof detail === "string" ? detail : JSON.stringify(detail ?? null));
    this.name = "CommandError";
    this.command = command;
    this.detail = detail;
    this.broken = broken;
  }
}

// The person stopped waiting for a command that had not answered. The command itself may still end;
// commands that can be stopped have a cancel command of their own, which the screen calls.
export class WaitCancelled extends Error {
  readonly command: string;
  constructor(command: string) {
    super("cancelled");
    this.name = "WaitCancelled";
    this.command = command;
  }
}

export interface CallOptions {
  signal?: AbortSignal;
}

export function call<K extends CommandName>(name: K, args: CommandArgs[K], options: CallOptions = {}): Promise<unknown> {
  const { signal } = options;
  if (signal?.aborted) return Promise.reject(new WaitCancelled(name));
  const answer = window.velorn.invoke(name, args).catch((e: unknown) => {
    throw e instanceof Error ? new CommandError(name, e.message, true) : new CommandError(name, e);
  });
  if (!signal) return answer;
  return new Promise((resolve, reject) => {
    const stop = () => reject(new WaitCancelled(name));
    signal.addEventListener("abort", stop, { once: true });
    answer.then(
      (v) => {
        signal.removeEventListener("abort", stop);
        resolve(v);
      },
      (e) => {
        signal.removeEventListener("abort", stop);
        reject(e);
      },
    );
  });
}

// Events the shell sends this window; returns the function that stops listening.
export function on(event: string, callback: (payload: unknown) => void): () => void {
  return window.velorn.listen(event, callback);
}
