// Installed extensions with their state, permissions, grants and background part; opening one's page,
// reviewing a pending update, taking back a site it was allowed, turning one off on this device and on
// again, removing a developer extension; its global shortcuts and private copies (taking over their
// exported data); the developer SDK. The questions an
// extension asks and its device chooser are the shell page's own (ext-questions.js, ext-host.js).
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { shownError, type Shown } from "../../core/errors";
import { lang, t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { firstShown } from "../../ui/bounded";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { bgShown, canOpen, canSwitchHere, granted, matches, shownState, type ExtEntry, type Permission } from "./model";
import { checkUpdate, extStore, loadBackgrounds, loadExtensions, readDetails, refreshExtensions, revokeHost, setEnabledHere, setOpen, unloadDev } from "./extensions";
import { DeviceUses } from "./DeviceUses";
import { Copies, Shortcuts } from "./ExtDetails";
import { SdkCard } from "./SdkCard";
import { TEXTS } from "./texts";

function stateText(e: ExtEntry): string {
  switch (shownState(e)) {
    case "blocked":
      return t(TEXTS.stateBlocked);
    case "failed":
      return t(TEXTS.stateFailed);
    case "off":
      return t(e.disabledHere ? TEXTS.stateOffHere : TEXTS.stateOff);
    case "update":
      return t(TEXTS.stateUpdate, e.pendingVersion ?? "");
    default:
      return t(TEXTS.stateOn);
  }
}

function openWhy(e: ExtEntry): string | null {
  if (canOpen(e)) return null;
  const s = shownState(e);
  return t(s === "blocked" ? TEXTS.openWhyBlocked : s === "failed" ? TEXTS.openWhyFailed : e.disabledHere ? TEXTS.openWhyOffHere : TEXTS.openWhyOff);
}

function reasonOf(p: Permission): string | null {
  const r = lang() === "tr" ? p.reason.tr ?? p.reason.en : p.reason.en ?? p.reason.tr;
  return r ? shown(r, 200) : null;
}

function Permissions({ entry }: { entry: ExtEntry }) {
  const label = shown(entry.name, 60);
  if (entry.permissions.length === 0) return <p class="muted">{t(TEXTS.noPermissions)}</p>;
  return (
    <ul class="ext-perms" aria-label={t(TEXTS.permissionsOf, label)}>
      {entry.permissions.map((p) => {
        const yes = granted(entry, p.name);
        const reason = reasonOf(p);
        return (
          <li key={p.name} data-granted={yes ? "yes" : "no"}>
            <code>{p.name}</code> <span class={`state ${yes ? "state-done" : ""}`}>{t(yes ? TEXTS.grantedYes : TEXTS.grantedNo)}</span>
            {reason && (
              <span class="muted">
                {" — "}
                <bdi>{reason}</bdi>
              </span>
            )}
          </li>
        );
      })}
    </ul>
  );
}

function HostRow({ entry, host }: { entry: ExtEntry; host: string }) {
  const revoke = useAction(() => revokeHost(entry.id, host));
  return (
    <li>
      <bdi>{shown(host, 120)}</bdi> <ActionButton action={revoke} label={t(TEXTS.revoke)} name={t(TEXTS.revokeName, shown(host, 60))} kind="danger" />
    </li>
  );
}

function UpdateReview({ entry }: { entry: ExtEntry }) {
  const label = shown(entry.name, 60);
  const [result, setResult] = useState<string[] | null>(null);
  const review = useAction(async () => setResult(await checkUpdate(entry)));
  const version = entry.pendingVersion ?? "";
  return (
    <div class="ext-update">
      <ActionButton action={review} label={t(TEXTS.update)} name={t(TEXTS.updateName, label)} pendingLabel={t(TEXTS.checking)} />
      {result !== null && (
        <p role="status" class={result.length ? "warning" : "notice"}>
          {result.length ? t(TEXTS.updateNew, shown(version, 40), result.join(", ")) : t(TEXTS.updateNone, shown(version, 40))}
        </p>
      )}
    </div>
  );
}

// The background part as the last reading of ext_bg_status found it.
function Background({ entry }: { entry: ExtEntry }) {
  const all = useStore(extStore, (v) => v.backgrounds);
  const label = shown(entry.name, 60);
  const bg = all?.[entry.id];
  const phase = all ? bgShown(bg) : null;
  const text =
    phase === null
      ? t(TEXTS.bgUnknown)
      : phase === "failed"
        ? t(TEXTS.bgFailed, shown(bg?.error ?? "", 200))
        : t(phase === "running" ? TEXTS.bgRunning : TEXTS.bgStopped);
  return (
    <div class="ext-bg" role="group" aria-label={t(TEXTS.bgOf, label)}>
      <span class="muted">{t(TEXTS.background)}:</span>
      <span role="status" class={`state ${phase === "running" ? "state-running" : phase === "failed" ? "state-failed" : ""}`}>
        <span class="state-dot" aria-hidden="true" />
        <bdi>{text}</bdi>
      </span>
      {entry.disabledHere && <span class="why">{t(TEXTS.bgOffHere)}</span>}
    </div>
  );
}

function ExtRow({ entry }: { entry: ExtEntry }) {
  const label = shown(entry.name, 60);
  const state = shownState(entry);
  const [asking, setAsking] = useState(false);
  const remove = useAction(() => unloadDev(entry.id));
  const turnOff = useAction(() => setEnabledHere(entry.id, false));
  const turnOn = useAction(() => setEnabledHere(entry.id, true));
  const removeErr = useId("ext-remove");
  const why = openWhy(entry);
  const whyId = useId("ext-why");
  return (
    <li class="card ext-row" data-state={state} aria-label={t(TEXTS.row, label)}>
      <div class="ext-head">
        <bdi class="name">{shown(entry.name)}</bdi>
        <span class="muted">
          {t(TEXTS.version, shown(entry.version, 40))}
          {entry.dev && ` · ${t(TEXTS.dev)}`}
        </span>
        <span class={`state state-${state === "on" ? "done" : state === "blocked" || state === "failed" ? "failed" : "syncing"}`}>{stateText(entry)}</span>
      </div>
      {entry.description && (
        <p>
          <bdi>{shown(entry.description, 300)}</bdi>
        </p>
      )}
      {entry.blocked && <p class="error-note">{t(TEXTS.blockedWhy, shown(entry.blocked, 300))}</p>}
      {!entry.blocked && state === "failed" && <p class="error-note">{t(TEXTS.failedWhy, entry.error ? shown(entry.error, 300) : t(TEXTS.noManifest))}</p>}
      {entry.hasBackground && <Background entry={entry} />}
      {entry.hasPage && <Shortcuts entry={entry} />}
      {entry.hasPage && (
        <>
          <h3 class="ext-sub">{t(TEXTS.permissions)}</h3>
          <Permissions entry={entry} />
        </>
      )}
      {entry.hosts.length > 0 && (
        <>
          <h3 class="ext-sub">{t(TEXTS.hosts)}</h3>
          <ul class="ext-hosts" aria-label={t(TEXTS.hostsOf, label)}>
            {entry.hosts.map((h) => (
              <HostRow key={h} entry={entry} host={h} />
            ))}
          </ul>
        </>
      )}
      <Copies entry={entry} />
      <div class="row-actions">
        <button type="button" class="btn btn-primary" data-ext-open={entry.id} aria-label={t(TEXTS.openName, label)} disabled={why !== null} aria-describedby={why ? whyId : undefined} onClick={() => setOpen(entry.id)}>
          {t(TEXTS.open)}
        </button>
        {why && (
          <span id={whyId} class="why">
            {why}
          </span>
        )}
        {state === "update" && <UpdateReview entry={entry} />}
        {canSwitchHere(entry) &&
          (entry.disabledHere ? (
            <ActionButton action={turnOn} label={t(TEXTS.turnOn)} name={t(TEXTS.turnOnName, label)} />
          ) : (
            <ActionButton action={turnOff} label={t(TEXTS.turnOff)} name={t(TEXTS.turnOffName, label)} />
          ))}
        {entry.dev && (
          <>
            <button type="button" class="btn btn-danger" aria-label={t(TEXTS.removeName, label)} onClick={() => setAsking(true)}>
              {t(TEXTS.remove)}
            </button>
            <ErrorNote id={removeErr} error={remove.error} />
          </>
        )}
      </div>
      {entry.dev && (
        <ConfirmDialog open={asking} title={t(TEXTS.removeTitle, label)} confirmLabel={t(TEXTS.remove)} danger onCancel={() => setAsking(false)} onConfirm={() => { setAsking(false); void remove.run(); }}>
          <p>{t(TEXTS.removeBody)}</p>
        </ConfirmDialog>
      )}
    </li>
  );
}

// Closing the page gives the focus back to the button that opened it.
function close(id: string): void {
  setOpen(null);
  requestAnimationFrame(() => document.querySelector<HTMLButtonElement>(`[data-ext-open="${CSS.escape(id)}"]`)?.focus());
}

// The open extension's page, in a frame the shell page's extension host makes and answers.
function ExtPage({ entry }: { entry: ExtEntry }) {
  const holder = useRef<HTMLDivElement>(null);
  const title = useRef<HTMLHeadingElement>(null);
  // The page opens above the list: the focus and the view go to it, in the same turn as it appears (a
  // key pressed as it shows would otherwise go to the button that opened it, or to the page's body).
  useLayoutEffect(() => {
    title.current?.scrollIntoView({ block: "start" });
    title.current?.focus();
  }, []);
  const [error, setError] = useState<Shown | null>(null);
  const [ready, setReady] = useState(false);
  const label = shown(entry.name, 60);
  useEffect(() => {
    const box = holder.current;
    if (!box) return;
    let gone = false;
    let frame: HTMLIFrameElement | null = null;
    if (!window.velornExt) {
      setError({ message: t(TEXTS.noHost), hint: null, code: null });
      return;
    }
    window.velornExt.open(box, entry.id, "index.html", "page").then(
      (f) => {
        frame = f;
        if (gone) f.remove();
        else {
          f.title = t(TEXTS.pageOf, label);
          f.classList.add("ext-frame");
          // Its page opened: an extension allowed to run in the background may start now (one that does
          // not start with the application runs only once its page was opened), and it ranks first
          // among those past the limit.
          f.addEventListener(
            "load",
            () => {
              if (gone) return;
              setReady(true);
              void call("ext_opened", { extId: entry.id })
                .catch(() => undefined)
                .then(() => loadBackgrounds());
            },
            { once: true },
          );
        }
      },
      (e: unknown) => !gone && setError(shownError(e)),
    );
    return () => {
      gone = true;
      frame?.remove();
    };
  }, [entry.id, entry.version]);
  return (
    <section class="card ext-page" aria-label={t(TEXTS.pageOf, label)}>
      <div class="ext-head">
        <h2 tabIndex={-1} ref={title}>
          <bdi>{t(TEXTS.pageOf, label)}</bdi>
        </h2>
        <button type="button" class="btn btn-plain" aria-label={t(TEXTS.closeName, label)} onClick={() => close(entry.id)}>
          {t(TEXTS.close)}
        </button>
      </div>
      {!ready && !error && (
        <p class="muted" role="status">
          {t(TEXTS.opening)}
        </p>
      )}
      <ErrorNote id="ext-page-error" error={error} />
      <div class="ext-frame-box" ref={holder} />
    </section>
  );
}

export function ExtensionsScreen() {
  const view = useStore(extStore, (s) => s);
  const [query, setQuery] = useState("");
  const refresh = useAction(() => refreshExtensions());
  useEffect(() => {
    void loadExtensions();
  }, []);
  const found = view.entries.filter((e) => matches(e, query));
  const listed = firstShown(found);
  const drawn = listed.shown.map((e) => e.id).join("\n");
  useEffect(() => {
    void readDetails(listed.shown);
  }, [view.entries, drawn]);
  const open = view.entries.find((e) => e.id === view.openId) ?? null;
  return (
    <section class="screen extensions" aria-labelledby="extensions-title">
      <h1 id="extensions-title" tabIndex={-1}>
        {t(TEXTS.title)}
      </h1>
      <p class="muted">{t(TEXTS.intro)}</p>
      <div class="toolbar">
        <ActionButton action={refresh} label={t(TEXTS.refresh)} pendingLabel={t(TEXTS.refreshing)} />
        {view.entries.length > 5 && (
          <input type="search" aria-label={t(TEXTS.filter)} placeholder={t(TEXTS.filter)} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        )}
      </div>
      {listed.hidden > 0 && <p class="muted">{t(TEXTS.hidden, listed.hidden)}</p>}
      <ErrorNote id="ext-load-error" error={view.error} />
      {view.notCurrent && (
        <p class="warning" role="note">
          {t(TEXTS.notCurrent)}
        </p>
      )}
      <DeviceUses />
      {open && <ExtPage key={open.id} entry={open} />}
      {!view.loaded ? (
        <p class="empty">{t(TEXTS.loading)}</p>
      ) : view.entries.length === 0 ? (
        <p class="empty">{t(TEXTS.empty)}</p>
      ) : found.length === 0 ? (
        <p class="empty">{t(TEXTS.noMatch)}</p>
      ) : (
        <ul class="ext-list" aria-label={t(TEXTS.list)}>
          {listed.shown.map((e) => (
            <ExtRow key={e.id} entry={e} />
          ))}
        </ul>
      )}
      <SdkCard />
    </section>
  );
}
