// The remote view of web/ui/view.js (window.velornView): it opens the frame channel, starts the view
// and draws each monitor into the element it is given.
import { CommandError } from "../../../core/bridge";

export interface RunningView {
  readonly state: { readonly stopped: boolean; readonly reason?: string | null };
  stop(): Promise<void>;
}

interface ViewPage {
  start(deviceId: number, monitors: string[], container: HTMLElement): Promise<RunningView>;
}

export function viewPage(): ViewPage | null {
  return (window as unknown as { velornView?: ViewPage }).velornView ?? null;
}

// A refused start as the command's own rejection, so it shows like every other command's error.
export async function startView(page: ViewPage, deviceId: number, container: HTMLElement): Promise<RunningView> {
  try {
    return await page.start(deviceId, [], container);
  } catch (e) {
    throw e instanceof CommandError ? e : new CommandError("link_view_start", e instanceof Error ? e.message : e);
  }
}
