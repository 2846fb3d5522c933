// The programs store: the installed list from the back end, kept current by the programs' events, and
// the commands a person runs on one program.
import { call, on } from "../../core/bridge";
import { loadAbout } from "../../core/about";
import { Store } from "../../core/store";
import { openSession } from "../extensions/extensions";
import { startLogin } from "./login/login";
import { startRemote } from "./remote/remote";
import {
  bgPhaseOf,
  bgStatusOf,
  initialPrograms,
  itemsOf,
  withBgEvent,
  withBgPhase,
  withoutProgress,
  withProgress,
  withUiClosed,
  withUiEvent,
  runStatusOf,
  runningMapOf,
  saveFailure,
  updateProbeOf,
  stopResultOf,
  withoutProgram,
  type BgStatus,
  type RunStatus,
  type StopResult,
  type ProgramsView,
  type UpdateProbe,
  type RecordFacts,
} from "./model";

export const programsStore = new Store<ProgramsView>(initialPrograms);

export function startPrograms(): void {
  on("program-ui:state", (p) => programsStore.set((v) => withUiEvent(v, p)));
  on("program-bg:state", (p) => programsStore.set((v) => withBgEvent(v, p)));
  on("program:progress", (p) => programsStore.set((v) => withProgress(v, p)));
  startLogin();
  startRemote();
}

// The list with whether each program runs, read for all of them at once; a row asks what of it runs
// only when that reading found it running, or once its interface or background part changed.
export async function loadPrograms(signal?: AbortSignal): Promise<void> {
  const items = itemsOf(await call("program_installed_list", {}, { signal }));
  const running = items.length > 0 ? runningMapOf(await call("program_status_all", {}, { signal }).catch(() => null)) : {};
  programsStore.set((v) => ({ ...v, items, running }));
}

export async function loadBackground(id: string, signal?: AbortSignal): Promise<BgStatus | null> {
  const status = bgStatusOf(await call("program_background_status", { id }, { signal }));
  if (status) programsStore.set((v) => withBgPhase(v, id, bgPhaseOf(status)));
  return status;
}

// A program's page signs in to the service through the signed-in user's session, the one the extensions
// use: it is opened when the screen shows, and an interface opens only once that has answered. Without a
// signed-in user the sign-in request says so to the program.
let session: Promise<void> = Promise.resolve();

export function openUserSession(): void {
  session = openSession().catch(() => undefined);
}

// Opens the program's interface; "embedded" when it shows inside this window, "external" when the
// program opened in a window of its own.
export async function openProgram(id: string, signal: AbortSignal): Promise<string> {
  await session;
  return String(await call("program_open", { id }, { signal }));
}

export async function closeProgram(id: string, signal: AbortSignal): Promise<void> {
  await call("program_ui_stop", { id }, { signal });
  programsStore.set((v) => withUiClosed(v, id));
}

// Starts the interface's server again and loads its page anew; its states come as events.
export async function reloadProgram(id: string, signal: AbortSignal): Promise<void> {
  await call("program_view_reload", { id }, { signal });
}

export async function placeView(id: string, rect: DOMRect | null): Promise<void> {
  await call("program_view_bounds", {
    id,
    x: rect ? rect.x : 0,
    y: rect ? rect.y : 0,
    w: rect ? rect.width : 0,
    h: rect ? rect.height : 0,
    dpr: window.devicePixelRatio || 1,
    visible: rect !== null,
  });
}

// What runs of the program now.
export async function readRunStatus(id: string, signal?: AbortSignal): Promise<RunStatus> {
  const status = runStatusOf(await call("program_status", { id }, { signal }));
  if (!status) throw new Error("bad_answer");
  return status;
}

// Ends the program: its interface and background part, then its processes (asked first, forced after).
export async function stopProgram(id: string, signal: AbortSignal): Promise<StopResult> {
  const result = stopResultOf(await call("program_stop", { id }, { signal }));
  if (!result) throw new Error("bad_answer");
  if (result.stoppedUi) programsStore.set((v) => withUiClosed(v, id));
  await loadBackground(id).catch(() => undefined);
  return result;
}

// Takes the program off the list, with what runs of it and what the application kept for it; the
// program's own files stay where its installer put them.
export async function forgetProgram(id: string, signal: AbortSignal): Promise<void> {
  const failure = saveFailure(await call("program_installed_forget", { id }, { signal }));
  if (failure) throw new Error(failure);
  programsStore.set((v) => withoutProgram(v, id));
  await loadPrograms().catch(() => undefined);
}

// Starts the background part when the person signs in to the desktop (or no longer); the part's status
// as it now stands.
export async function setBackgroundLogin(id: string, enabled: boolean, signal: AbortSignal): Promise<BgStatus | null> {
  const status = bgStatusOf(await call("program_background_login", { id, enabled }, { signal }));
  if (status) programsStore.set((v) => withBgPhase(v, id, bgPhaseOf(status)));
  return status;
}

export async function startBackground(id: string, signal: AbortSignal): Promise<void> {
  await call("program_background_start", { id }, { signal });
  await loadBackground(id);
}

export async function stopBackground(id: string, signal: AbortSignal): Promise<void> {
  await call("program_background_stop", { id }, { signal });
  await loadBackground(id);
}

// Downloads the package a catalogue record names from the service (progress comes as events), then
// installs it; the list is read again, whatever the install answered.
export async function installFromRecord(facts: RecordFacts, record: string, signature: string, signal: AbortSignal): Promise<unknown> {
  const about = await loadAbout();
  // The service answers its API under /api.
  await call("program_init", { api: about.serviceUrl.replace(/\/+$/, "") + "/api" }, { signal });
  try {
    const downloaded = (await call(
      "program_download",
      { id: facts.id, version: facts.version, platform: facts.platform, signedRecord: record, signature: signature.trim() },
      { signal },
    )) as { path?: unknown };
    if (typeof downloaded?.path !== "string") throw new Error("bad_answer");
    const result = (await call("program_launch", { path: downloaded.path }, { signal })) as
      | { ok?: unknown; code?: unknown }
      | null;
    if (result && result.ok === false) throw new Error(typeof result.code === "string" ? result.code : "install_failed");
    if (facts.name) await call("program_installed_meta", { id: facts.id, version: facts.version, name: facts.name });
    return result;
  } finally {
    programsStore.set((v) => withoutProgress(v, facts.id));
    await loadPrograms().catch(() => undefined);
  }
}

// What would stand in the way of installing a package of the given kind over the installed program.
export async function probeUpdate(id: string, platform: string | null, signal: AbortSignal): Promise<UpdateProbe> {
  const probe = updateProbeOf(await call("program_update_info", platform ? { id, platform } : { id }, { signal }));
  if (!probe) throw new Error("bad_answer");
  return probe;
}

// Closes the program before an update: asked to end, or ended by force once asking was not enough.
export async function closeForUpdate(id: string, force: boolean, signal: AbortSignal): Promise<StopResult> {
  const result = stopResultOf(await call("program_close", { id, force }, { signal }));
  if (!result) throw new Error("bad_answer");
  if (result.stoppedUi) programsStore.set((v) => withUiClosed(v, id));
  await loadBackground(id).catch(() => undefined);
  return result;
}
