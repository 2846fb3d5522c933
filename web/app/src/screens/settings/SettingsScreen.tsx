// Settings and about: start at login, the download folder and this computer's settings on the service,
// the file access given, updates, the limit of extension backgrounds, crash reports, system components, language, logs, and
// quitting the application (the window's close only hides it).
import { useEffect, useRef, useState } from "preact/hooks";
import { aboutStore, loadAbout } from "../../core/about";
import { call, on } from "../../core/bridge";
import { formatBytes, formatPercent, percent } from "../../core/format";
import { lang, t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../ui/held";
import { ProgressBar } from "../../ui/ProgressBar";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { DownloadFolder } from "./DownloadFolder";
import { ExtBackgrounds } from "./ExtBackgrounds";
import { Grants } from "./Grants";
import { TEXTS } from "./texts";

function StartAtLogin() {
  const about = useStore(aboutStore, (a) => a);
  const toggle = useAction(async (_signal, enabled: boolean) => {
    await call("app_set_autostart", { enabled });
    await loadAbout();
  });
  return (
    <section class="card" aria-labelledby="set-startup">
      <h2 id="set-startup">{t(TEXTS.startup)}</h2>
      <label class="check">
        <input
          type="checkbox"
          checked={about?.startAtLogin === true}
          disabled={!about}
          {...held(toggle.state === "pending")}
          aria-describedby="startup-error"
          onClick={(e) => pressWhileHeld(toggle.state === "pending", e)}
          onChange={(e) => void toggle.run((e.target as HTMLInputElement).checked)}
        />
        {t(TEXTS.startAtLogin)}
      </label>
      {about && about.startAtLogin === null && <p class="warning">{t(TEXTS.startAtLoginUnknown, about.startAtLoginError ?? "?")}</p>}
      <ErrorNote id="startup-error" error={toggle.error} />
    </section>
  );
}

function Updates() {
  const about = useStore(aboutStore, (a) => a);
  const [waiting, setWaiting] = useState<string | null>(null);
  const [got, setGot] = useState<{ got: number; total: number } | null>(null);
  useEffect(() => {
    void call("self_update_pending", {}).then((v) => setWaiting(typeof v === "string" ? v : null), () => {});
    return on("self-update-progress", (p) => {
      const r = p as { got?: unknown; total?: unknown };
      if (typeof r.got === "number" && typeof r.total === "number") setGot({ got: r.got, total: r.total });
    });
  }, []);
  const check = useAction(async (signal) => {
    setGot(null);
    const found = await call("self_update_prepare", {}, { signal });
    const version = typeof found === "string" ? found : null;
    setWaiting(version);
    return version;
  });
  const install = useAction(() => call("self_update_install_now", {}));
  const discard = useAction(async () => {
    await call("self_update_discard", {});
    setWaiting(null);
  });
  const share = got ? percent(got.got, got.total) : null;
  return (
    <section class="card" aria-labelledby="set-updates">
      <h2 id="set-updates">{t(TEXTS.updates)}</h2>
      <p>{t(TEXTS.version, about?.version ?? "?")}</p>
      <ActionButton action={check} label={t(TEXTS.check)} pendingLabel={t(TEXTS.checking)} />
      {check.state === "pending" && got && (
        <>
          <ProgressBar label={t(TEXTS.downloading)} value={share} />
          <p>
            {formatBytes(got.got)} / {formatBytes(got.total)}
            {share !== null ? ` · ${formatPercent(share)}` : ""}
          </p>
        </>
      )}
      <p role="status">{waiting ? t(TEXTS.waiting, shown(waiting, 40)) : check.state === "done" ? t(TEXTS.upToDate) : ""}</p>
      {waiting && (
        <div class="row">
          <ActionButton action={install} label={t(TEXTS.installNow)} kind="primary" />
          <ActionButton action={discard} label={t(TEXTS.discard)} />
        </div>
      )}
    </section>
  );
}

interface CrashInfo {
  readonly enabled: boolean;
  readonly platform: string;
  readonly osVersion: string;
  readonly arch: string;
  readonly appVersion: string;
}
interface PendingReport {
  readonly id: string;
  readonly report: unknown;
}

function CrashReports() {
  const [info, setInfo] = useState<CrashInfo | null>(null);
  const [pending, setPending] = useState<readonly PendingReport[]>([]);
  const [open, setOpen] = useState<string | null>(null);
  const reload = async () => {
    setInfo((await call("crash_info", {})) as CrashInfo);
    setPending((await call("crash_pending", {})) as PendingReport[]);
  };
  useEffect(() => void reload().catch(() => {}), []);
  const toggle = useAction(async (_s, enabled: boolean) => {
    await call("crash_set_enabled", { enabled });
    await reload();
  });
  // Deleting asks first: a report gone is a fault that is never told. The focus then goes to the list's
  // heading, since the row and its button are gone with the report.
  const [asking, setAsking] = useState<string | null>(null);
  const listHeading = useRef<HTMLHeadingElement>(null);
  const remove = useAction(async (_s, id: string) => {
    await call("crash_delete", { id });
    await reload();
    listHeading.current?.focus();
  });
  return (
    <section class="card" aria-labelledby="set-crash">
      <h2 id="set-crash">{t(TEXTS.crash)}</h2>
      <label class="check">
        <input
          type="checkbox"
          checked={info?.enabled === true}
          disabled={!info}
          {...held(toggle.state === "pending")}
          aria-describedby="crash-error"
          onClick={(e) => pressWhileHeld(toggle.state === "pending", e)}
          onChange={(e) => void toggle.run((e.target as HTMLInputElement).checked)}
        />
        {t(TEXTS.crashSend)}
      </label>
      <p class="muted">{t(TEXTS.crashWhat)}</p>
      <ErrorNote id="crash-error" error={toggle.error ?? remove.error} />
      <h3 ref={listHeading} tabIndex={-1}>{t(TEXTS.crashPending)}</h3>
      {remove.state === "done" && <p role="status">{t(TEXTS.crashDeleted)}</p>}
      {pending.length === 0 ? (
        <p class="muted">{t(TEXTS.crashNone)}</p>
      ) : (
        <ul class="plain-list">
          {pending.map((p) => (
            <li key={p.id}>
              <code>{shown(p.id, 60)}</code>
              <button type="button" class="btn btn-plain" aria-expanded={open === p.id ? "true" : "false"} onClick={() => setOpen(open === p.id ? null : p.id)}>
                {t(TEXTS.crashShow, shown(p.id, 40))}
              </button>
              <button type="button" class="btn btn-danger" aria-describedby="crash-error" onClick={() => setAsking(p.id)}>
                {t(TEXTS.crashDelete, shown(p.id, 40))}
              </button>
              {open === p.id && <pre class="report">{JSON.stringify(p.report, null, 2)}</pre>}
            </li>
          ))}
        </ul>
      )}
      <ConfirmDialog
        open={asking !== null}
        title={t(TEXTS.crashDeleteAsk)}
        confirmLabel={t(TEXTS.crashDeleteConfirm)}
        danger
        onCancel={() => setAsking(null)}
        onConfirm={() => {
          const id = asking;
          setAsking(null);
          if (id !== null) void remove.run(id);
        }}
      >
        <p>{t(TEXTS.crashDeleteBody, shown(asking ?? "", 60))}</p>
      </ConfirmDialog>
    </section>
  );
}

interface Deps {
  readonly ok: boolean;
  readonly missing: readonly string[];
  readonly distro: string;
}

function SystemDeps() {
  const check = useAction((signal) => call("sysdeps_check", {}, { signal }));
  const install = useAction(async (signal) => {
    await call("sysdeps_install", {}, { signal });
    await check.run();
  });
  const deps = check.state === "done" ? (check.result as Deps) : null;
  return (
    <section class="card" aria-labelledby="set-sysdeps">
      <h2 id="set-sysdeps">{t(TEXTS.sysdeps)}</h2>
      <ActionButton action={check} label={t(TEXTS.sysdepsCheck)} />
      {deps && (
        <p role="status">
          {deps.ok || deps.missing.length === 0
            ? t(TEXTS.sysdepsOk, shown(deps.distro, 40))
            : t(TEXTS.sysdepsMissing, shown(deps.distro, 40), deps.missing.map((m) => shown(m, 60)).join(", "))}
        </p>
      )}
      {deps && deps.missing.length > 0 && <ActionButton action={install} label={t(TEXTS.sysdepsInstall)} pendingLabel={t(TEXTS.sysdepsInstalling)} kind="primary" />}
      {install.state === "pending" && <ProgressBar label={t(TEXTS.sysdepsInstalling)} value={null} />}
    </section>
  );
}

export const LANGUAGE_KEY = "velorn.language";

function Language() {
  const stored = localStorage.getItem(LANGUAGE_KEY) ?? "";
  const [chosen, setChosen] = useState(stored);
  // The window is drawn again in the chosen language; arrows move the choice without applying it.
  const apply = () => {
    if (chosen) localStorage.setItem(LANGUAGE_KEY, chosen);
    else localStorage.removeItem(LANGUAGE_KEY);
    location.reload();
  };
  const options = [
    { value: "", label: t(TEXTS.languageSystem, navigator.language || "?") },
    { value: "tr", label: "Türkçe" },
    { value: "en", label: "English" },
  ];
  return (
    <section class="card" aria-labelledby="set-language">
      <h2 id="set-language">{t(TEXTS.language)}</h2>
      <fieldset>
        <legend class="visually-hidden">{t(TEXTS.language)}</legend>
        {options.map((o) => (
          <label key={o.value} class="check">
            <input type="radio" name="language" value={o.value} checked={chosen === o.value} onChange={() => setChosen(o.value)} />
            {o.label}
          </label>
        ))}
      </fieldset>
      <span class="action">
        <button type="button" class="btn btn-primary" disabled={chosen === stored} aria-describedby={chosen === stored ? "set-language-why" : undefined} onClick={apply}>
          {t(TEXTS.languageApply)}
        </button>
        {chosen === stored && (
          <span id="set-language-why" class="why">
            {t(TEXTS.languageInUse)}
          </span>
        )}
      </span>
      <p class="muted">{t(TEXTS.languageNote)} ({lang()})</p>
    </section>
  );
}

function Logs() {
  const about = useStore(aboutStore, (a) => a);
  const open = useAction(() => call("app_open_path", { path: about?.logFolder ?? "" }));
  return (
    <section class="card" aria-labelledby="set-logs">
      <h2 id="set-logs">{t(TEXTS.logs)}</h2>
      <p>
        <bdi>{t(TEXTS.logFolder, about ? shown(about.logFolder, 200) : "?")}</bdi>
      </p>
      <ActionButton action={open} label={t(TEXTS.openLogs)} disabledWhy={about ? null : "…"} />
    </section>
  );
}

function Quit() {
  const [asking, setAsking] = useState(false);
  const quit = useAction((signal) => call("app_quit", {}, { signal }));
  return (
    <section class="card" aria-labelledby="set-quit">
      <h2 id="set-quit">{t(TEXTS.quitTitle)}</h2>
      <p>{t(TEXTS.quitAbout)}</p>
      <span class="action">
        <button type="button" class="btn btn-danger" disabled={quit.state === "pending" || quit.state === "done"} onClick={() => setAsking(true)}>
          {t(TEXTS.quit)}
        </button>
      </span>
      {quit.state === "done" && <p role="status">{t(TEXTS.quitting)}</p>}
      <ErrorNote id="set-quit-err" error={quit.error} />
      <ConfirmDialog
        open={asking}
        title={t(TEXTS.quitAsk)}
        confirmLabel={t(TEXTS.quitConfirm)}
        danger
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          void quit.run();
        }}
      >
        <p>{t(TEXTS.quitBody)}</p>
      </ConfirmDialog>
    </section>
  );
}

function About() {
  const about = useStore(aboutStore, (a) => a);
  if (!about) return null;
  return (
    <section class="card" aria-labelledby="set-about">
      <h2 id="set-about">{t(TEXTS.about)}</h2>
      <p>{t(TEXTS.aboutLine, "Velorn Omnidesk", about.version, about.platform, shown(about.serviceUrl, 120))}</p>
    </section>
  );
}

export function SettingsScreen() {
  return (
    <section class="screen" aria-labelledby="settings-title">
      <h1 id="settings-title" tabIndex={-1}>
        {t(TEXTS.title)}
      </h1>
      <StartAtLogin />
      <DownloadFolder />
      <Grants />
      <Updates />
      <CrashReports />
      <ExtBackgrounds />
      <SystemDeps />
      <Language />
      <Logs />
      <About />
      <Quit />
    </section>
  );
}
