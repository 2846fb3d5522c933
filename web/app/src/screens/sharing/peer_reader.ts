// Reading a share's viewers from the sharing side. One read of a code runs at a time; a change that
// comes while it runs reads once more after it, and only a read begun after the code's last change is
// shown, so an answer that an event overtook never hides what the event told.
import { shownError, type Shown } from "../../core/errors";
import { t } from "../../core/i18n";
import { peersOf, type Viewer } from "./model";
import { TEXTS } from "./texts";

export type PeersRead = (code: string) => Promise<unknown>;
export type PeersShow = (code: string, viewers: Viewer[] | null, error: Shown | null) => void;

export function peerReader(read: PeersRead, show: PeersShow): (code: string) => Promise<void> {
  const running = new Map<string, { again: boolean; done: Promise<void> }>();
  return (code) => {
    const cur = running.get(code);
    if (cur) {
      cur.again = true;
      return cur.done;
    }
    const entry = { again: false, done: Promise.resolve() };
    running.set(code, entry);
    entry.done = (async () => {
      try {
        do {
          entry.again = false;
          let viewers: Viewer[] | null = null;
          let error: Shown | null = null;
          try {
            viewers = peersOf(await read(code));
            if (!viewers) error = { message: t(TEXTS.peersUnread), hint: null, code: "bad_answer" };
          } catch (e) {
            error = shownError(e);
          }
          if (!entry.again) show(code, viewers, error);
        } while (entry.again);
      } finally {
        running.delete(code);
      }
    })();
    return entry.done;
  };
}
