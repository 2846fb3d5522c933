// Programs: the installed list with each program's version and states, its interface shown inside the
// window, its background part started and stopped, whether it takes remote commands from the account's
// other devices, installs and updates from a catalogue record, the programs' sign-in requests and the
// remote commands that came to this device.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ActionSwitch } from "../../ui/ActionSwitch";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { ProgressBar } from "../../ui/ProgressBar";
import { shown } from "../../ui/shown";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { endingReadDelay, installKind, needsOwnReading, stillEnding, progressShare, recordFacts, runStatusFromList, stopOutcome, type BgStatus, type PartPhases, type ProgramItem, type RecordProblem, type RunStatus, type StopResult } from "./model";
import { UpdateBlockers } from "./UpdateBlockers";
import { LoginRequests } from "./login/LoginRequests";
import { loadRemote } from "./remote/remote";
import { RemoteCommands, RemotePanel } from "./remote/RemotePanel";
import {
  closeProgram,
  forgetProgram,
  installFromRecord,
  loadBackground,
  loadPrograms,
  openProgram,
  openUserSession,
  placeView,
  programsStore,
  readRunStatus,
  reloadProgram,
  setBackgroundLogin,
  stopProgram,
  startBackground,
  stopBackground,
} from "./programs";
import { TEXTS } from "./texts";
import "./programs.css";

const nameOf = (p: ProgramItem) => shown(p.name ?? p.id, 80);

function Background({ program }: { program: ProgramItem }) {
  const phase = useStore(programsStore, (v) => v.bg[program.id]);
  const start = useAction((signal) => startBackground(program.id, signal));
  const stop = useAction((signal) => stopBackground(program.id, signal));
  const [status, setStatus] = useState<BgStatus | null>(null);
  const read = useAction(async (signal) => setStatus(await loadBackground(program.id, signal)));
  const login = useAction<[boolean]>(async (signal, on) => setStatus(await setBackgroundLogin(program.id, on, signal)));
  // Read again whenever the part changes state or another version is installed.
  useEffect(() => void read.run(), [program.id, program.version, phase]);
  const name = nameOf(program);
  const running = phase === "running" || phase === "restarting";
  return (
    <div class="program-bg" role="group" aria-label={t(TEXTS.bgOf, name)}>
      <span class="muted">{t(TEXTS.background)}:</span>
      <span role="status" class={`program-bg-state program-bg-${phase ?? "unknown"}`}>
        <span class="state-dot" aria-hidden="true" />
        {phase ? t(TEXTS.bg[phase]) : t(TEXTS.bgUnknown)}
      </span>
      {running ? (
        <ActionButton action={stop} label={t(TEXTS.bgStop)} name={t(TEXTS.bgStopName, name)} />
      ) : (
        <ActionButton action={start} label={t(TEXTS.bgStart)} name={t(TEXTS.bgStartName, name)} />
      )}
      {status && (
        <ActionSwitch action={login} on={status.login} label={t(TEXTS.bgLogin, name)}
          disabledWhy={status.persist || status.login ? null : t(TEXTS.bgLoginNo)} />
      )}
      <ErrorNote id={`${useId("bg")}-read`} error={read.error} />
    </div>
  );
}

function runLine(s: RunStatus): string {
  const parts: string[] = [];
  if (s.ui) parts.push(t(TEXTS.partUi));
  if (s.background) parts.push(t(TEXTS.partBg));
  if (s.processes.length > 0) parts.push(t(TEXTS.partProcesses, s.processes.length));
  return parts.length === 0 && !s.running ? t(TEXTS.runIdle) : t(TEXTS.runParts, parts.join(", ") || t(TEXTS.partProcesses, 1));
}

// What runs of the program, read again whenever its interface or background part changes state; a stop
// that ends all of it; taking it off the list (asked first, saying what goes with it).
function RunPanel({ program, name }: { program: ProgramItem; name: string }) {
  const ui = useStore(programsStore, (v) => v.ui[program.id]?.phase);
  const bg = useStore(programsStore, (v) => v.bg[program.id]);
  const [status, setStatus] = useState<RunStatus | null>(null);
  const [asking, setAsking] = useState(false);
  const read = useAction(async (signal) => setStatus(await readRunStatus(program.id, signal)));
  const stop = useAction(async (signal) => {
    const r = await stopProgram(program.id, signal);
    setStatus(await readRunStatus(program.id, signal).catch(() => null));
    return r;
  });
  const forget = useAction((signal) => forgetProgram(program.id, signal));
  // The list's reading says for every row at once whether it runs; a row asks for itself only when
  // something of it runs or changed since.
  const seen = useRef<PartPhases | null>(null);
  const tries = useRef(0);
  useEffect(() => {
    const before = seen.current;
    const now = { ui, bg };
    seen.current = now;
    const idle = runStatusFromList(programsStore.get().running, program.id);
    tries.current = 0;
    if (idle && !needsOwnReading(idle !== null, before, now)) setStatus(idle);
    else void read.run();
  }, [program.id, ui, bg]);
  // What was closed may still be ending: read again while it runs.
  useEffect(() => {
    if (!status || !stillEnding(status, { ui, bg })) return;
    const timer = setTimeout(() => {
      tries.current += 1;
      void read.run();
    }, endingReadDelay(tries.current));
    return () => clearTimeout(timer);
  }, [status]);
  const id = useId("program-run");
  const result = stop.state === "done" ? (stop.result as StopResult) : null;
  const outcome = result ? stopOutcome(result) : null;
  const left = result ? [...result.remaining.map((p) => ({ ...p, reason: p.reason ?? t(TEXTS.processStillRuns) })), ...result.others] : [];
  return (
    <div class="program-run" role="group" aria-label={t(TEXTS.runOf, name)}>
      <span role="status" class={`program-run-state${status?.running ? " program-run-on" : ""}`}>
        <span class="state-dot" aria-hidden="true" />
        {status ? runLine(status) : t(TEXTS.runReading)}
      </span>
      <ActionButton action={stop} label={t(TEXTS.stop)} pendingLabel={t(TEXTS.stopping)} name={t(TEXTS.stopName, name)} />
      <button type="button" class="btn btn-danger" aria-label={t(TEXTS.forgetName, name)} aria-describedby={forget.error ? `${id}-forget` : undefined}
        disabled={forget.state === "pending"} onClick={() => setAsking(true)}>
        {t(TEXTS.forget)}
      </button>
      {outcome && (
        <div role="status" class="program-stopped">
          {t(TEXTS.stopped[outcome])}
          {left.length > 0 && (
            <ul>
              {left.map((p) => (
                <li key={p.pid} dir="auto">{t(TEXTS.processLine, shown(p.name, 80), p.pid, shown(p.reason ?? "", 200))}</li>
              ))}
            </ul>
          )}
        </div>
      )}
      <ErrorNote id={`${id}-forget`} error={forget.error} />
      <ErrorNote id={`${id}-read`} error={read.error} />
      <ConfirmDialog open={asking} title={t(TEXTS.forgetTitle, name)} confirmLabel={t(TEXTS.forget)} danger
        onCancel={() => setAsking(false)} onConfirm={() => { setAsking(false); void forget.run(); }}>
        <p>{t(TEXTS.forgetBody)}</p>
      </ConfirmDialog>
    </div>
  );
}

function ProgramRow({ program, opened, onOpened }: { program: ProgramItem; opened: boolean; onOpened: (id: string | null) => void }) {
  const ui = useStore(programsStore, (v) => v.ui[program.id]);
  const progress = useStore(programsStore, (v) => v.progress[program.id]);
  const [outside, setOutside] = useState(false);
  const open = useAction(async (signal) => {
    const how = await openProgram(program.id, signal);
    setOutside(how === "external");
    if (how === "embedded") onOpened(program.id);
  });
  const close = useAction(async (signal) => {
    await closeProgram(program.id, signal);
    onOpened(null);
  });
  const reload = useAction((signal) => reloadProgram(program.id, signal));
  const name = nameOf(program);
  const phase = ui?.phase ?? "closed";
  return (
    <li class="card program-row" aria-label={name}>
      <div class="program-head">
        <h3 class="program-name" dir="auto" title={program.name ?? program.id}>{name}</h3>
        <span class="program-version">{t(TEXTS.version, shown(program.version, 64))}</span>
        <span class="muted program-id" dir="ltr">{shown(program.id, 80)}</span>
      </div>
      {program.ui ? (
        <div class="row program-ui">
          <span role="status" class={`program-ui-state program-ui-${phase}`}>
            <span class="state-dot" aria-hidden="true" />
            {t(TEXTS.ui[phase], shown(ui?.code ?? "", 120))}
          </span>
          {opened ? (
            <>
              <ActionButton action={reload} label={t(TEXTS.reload)} pendingLabel={t(TEXTS.reloading)} name={t(TEXTS.reloadName, name)} />
              <ActionButton action={close} label={t(TEXTS.close)} name={t(TEXTS.closeName, name)} />
            </>
          ) : (
            <ActionButton action={open} label={t(TEXTS.open)} pendingLabel={t(TEXTS.opening)} name={t(TEXTS.openName, name)} kind="primary" />
          )}
          {outside && <span class="muted">{t(TEXTS.openedOutside)}</span>}
        </div>
      ) : (
        <p class="muted">{t(TEXTS.noUi)}</p>
      )}
      {program.background && <Background program={program} />}
      <RunPanel program={program} name={name} />
      {program.remoteMethods.length > 0 && <RemotePanel programId={program.id} name={name} methods={program.remoteMethods} />}
      {progress && <ProgressBar label={t(TEXTS.downloading, name)} value={progressShare(progress)} />}
    </li>
  );
}

// Where the program's own view is laid over the page: its rectangle follows this box while it is seen,
// and the view is hidden when the box goes (another screen, or the interface closed).
function ProgramView({ program }: { program: ProgramItem }) {
  const box = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const place = () => placeView(program.id, el.getBoundingClientRect()).then(() => setError(null), (e: unknown) => setError(e instanceof Error ? e.message : String(e)));
    void place();
    const watch = new ResizeObserver(() => void place());
    watch.observe(el);
    window.addEventListener("resize", place);
    // Any scrolling box above it moves it: scroll events are caught on their way down.
    window.addEventListener("scroll", place, { capture: true, passive: true });
    return () => {
      watch.disconnect();
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, { capture: true });
      void placeView(program.id, null).catch(() => undefined);
    };
  }, [program.id]);
  return (
    <section class="program-view-wrap" aria-label={t(TEXTS.viewOf, nameOf(program))}>
      <div ref={box} class="program-view" />
      {error && <p class="error-note" role="alert">{shown(error, 300)}</p>}
    </section>
  );
}

function InstallCard() {
  const items = useStore(programsStore, (v) => v.items) ?? [];
  const progress = useStore(programsStore, (v) => v.progress);
  const [record, setRecord] = useState("");
  const [signature, setSignature] = useState("");
  const [problem, setProblem] = useState<RecordProblem | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const id = useId("program-install");
  const errorId = `${id}-error`;
  const facts = recordFacts(record, signature);
  const known = typeof facts === "object" ? facts : null;
  const kind = known ? installKind(items, known) : null;
  const have = known ? items.find((i) => i.id === known.id) : undefined;
  const install = useAction(async (signal) => {
    if (!known) return;
    setDone(null);
    const result = (await installFromRecord(known, record, signature, signal)) as { details?: { restartNeeded?: unknown } } | null;
    setDone(t(TEXTS.installed_ok, shown(known.name ?? known.id, 80), shown(known.version, 64)) + (result?.details?.restartNeeded === true ? " " + t(TEXTS.restartNeeded) : ""));
    // Installed: the form is ready for the next record (a refused one keeps what was pasted).
    setRecord("");
    setSignature("");
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (install.state === "pending") return;
    const f = recordFacts(record, signature);
    setProblem(typeof f === "string" ? f : null);
    if (typeof f !== "string") void install.run();
  };
  const p = known ? progress[known.id] : undefined;
  return (
    <form class="card program-install" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h2 id={`${id}-title`}>{t(TEXTS.catalogue)}</h2>
      <p class="muted">{t(TEXTS.catalogueIntro)}</p>
      <label for={`${id}-record`}>{t(TEXTS.record)}</label>
      <textarea id={`${id}-record`} rows={5} spellcheck={false} dir="ltr" value={record} aria-describedby={errorId}
        aria-invalid={problem && problem !== "signatureEmpty" ? "true" : undefined}
        onInput={(e) => setRecord((e.target as HTMLTextAreaElement).value)} />
      <label for={`${id}-signature`}>{t(TEXTS.signature)}</label>
      <input id={`${id}-signature`} type="text" spellcheck={false} autoComplete="off" dir="ltr" value={signature} aria-describedby={errorId}
        aria-invalid={problem === "signatureEmpty" ? "true" : undefined}
        onInput={(e) => setSignature((e.target as HTMLInputElement).value)} />
      {known && kind && (
        <p role="status" class={`program-kind program-kind-${kind}`}>
          {t(TEXTS.kind[kind], shown(known.name ?? have?.name ?? known.id, 80), shown(known.version, 64), shown(have?.version ?? "", 64))}
        </p>
      )}
      {known && have && <UpdateBlockers key={`${known.id}/${known.platform}`} id={known.id} platform={known.platform} name={shown(have.name ?? known.name ?? known.id, 80)} />}
      {p && <ProgressBar label={t(TEXTS.downloading, shown(known?.name ?? known?.id ?? "", 80))} value={progressShare(p)} />}
      <div class="row">
        <SubmitButton action={install} label={kind === "update" ? t(TEXTS.update) : t(TEXTS.install)} pendingLabel={t(TEXTS.installing)} describedBy={errorId} />
      </div>
      {done && install.state === "done" && <p role="status" class="program-done">{done}</p>}
      <ErrorNote id={errorId} error={problem ? { message: t(TEXTS.problem[problem]), hint: null, code: "missing" } : install.error} />
    </form>
  );
}

export function ProgramsScreen() {
  const items = useStore(programsStore, (v) => v.items);
  const [opened, setOpened] = useState<string | null>(null);
  const load = useAction((signal) => loadPrograms(signal));
  useEffect(() => {
    void load.run();
    // Without a signed-in user or a registered device the controls that need them say so.
    openUserSession();
    void loadRemote().catch(() => undefined);
  }, []);
  const openedItem = items?.find((i) => i.id === opened) ?? null;
  return (
    <div class="screen programs-screen">
      <h1 tabIndex={-1}>{t(TEXTS.title)}</h1>
      <p class="muted">{t(TEXTS.intro)}</p>
      <LoginRequests />
      <section aria-labelledby="programs-installed">
        <h2 id="programs-installed">{t(TEXTS.installed)}</h2>
        <ErrorNote id="programs-load-error" error={load.error} />
        {items === null ? (
          load.state === "pending" && <p role="status">{t(TEXTS.loading)}</p>
        ) : items.length === 0 ? (
          <p role="status">{t(TEXTS.none)}</p>
        ) : (
          <ul class="program-list" aria-labelledby="programs-installed">
            {items.map((p) => (
              <ProgramRow key={p.id} program={p} opened={opened === p.id} onOpened={setOpened} />
            ))}
          </ul>
        )}
      </section>
      {openedItem && <ProgramView key={openedItem.id} program={openedItem} />}
      <InstallCard />
      <RemoteCommands />
    </div>
  );
}
