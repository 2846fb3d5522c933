// Sharing: a site or a port of this computer's network shared with the user's other devices under a
// code, its viewers and stop; another device's share opened here by its code, and closed.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { codeTyped, withoutView, type Share, type ShareKind, type View, type Viewer } from "./model";
import { closeView, dropViewer, openView, readPeers, sharingStore, startShare, stopShare } from "./sharing";
import { PEER_ROUTES, PEER_STATES, TEXTS } from "./texts";

const KINDS: { id: ShareKind; label: keyof typeof TEXTS }[] = [
  { id: "http", label: "kindHttp" },
  { id: "tcp", label: "kindTcp" },
  { id: "udp", label: "kindUdp" },
];

function KindChoice({ name, kind, onChange }: { name: string; kind: ShareKind; onChange(k: ShareKind): void }) {
  return (
    <fieldset class="row">
      <legend>{t(TEXTS.kind)}</legend>
      {KINDS.map((k) => (
        <label key={k.id} class="check">
          <input type="radio" name={name} checked={kind === k.id} onChange={() => onChange(k.id)} />
          {t(TEXTS[k.label])}
        </label>
      ))}
    </fieldset>
  );
}

function ShareForm() {
  const [target, setTarget] = useState("");
  const [kind, setKind] = useState<ShareKind>("http");
  const [empty, setEmpty] = useState(false);
  const id = useId("share");
  const errorId = `${id}-error`;
  const action = useAction(async (signal) => {
    await startShare(target.trim(), kind, signal);
    setTarget("");
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (action.state === "pending") return;
    setEmpty(!target.trim());
    if (target.trim()) void action.run();
  };
  return (
    <form class="card share-form" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h2 id={`${id}-title`}>{t(TEXTS.shareTitle)}</h2>
      <KindChoice name={`${id}-kind`} kind={kind} onChange={setKind} />
      <label for={`${id}-target`}>{t(TEXTS.target)}</label>
      <div class="row">
        <input id={`${id}-target`} type="text" spellcheck={false} value={target} placeholder={t(TEXTS.targetHint)} aria-describedby={errorId} onInput={(e) => setTarget((e.target as HTMLInputElement).value)} />
        <SubmitButton action={action} label={t(TEXTS.start)} pendingLabel={t(TEXTS.starting)} describedBy={errorId} />
      </div>
      <ErrorNote id={errorId} error={empty ? { message: t(TEXTS.needTarget), hint: null, code: "empty" } : action.error} />
    </form>
  );
}

function ShareRow({ share }: { share: Share }) {
  const [asking, setAsking] = useState(false);
  const stop = useAction(() => stopShare(share.code));
  const label = shown(share.target, 80);
  const errorId = useId("share-stop");
  // Opened, the share reads who views it now; the back end's events keep it current from then on.
  useEffect(() => {
    void readPeers(share.code);
  }, [share.code]);
  return (
    <li class="card share" aria-label={t(TEXTS.shareRow, label)}>
      <div class="ext-head">
        <bdi class="name">{shown(share.target)}</bdi>
        <span class="muted">{t(TEXTS[KINDS.find((k) => k.id === share.kind)?.label ?? "kindHttp"])}</span>
      </div>
      <p>
        {t(TEXTS.code)}:{" "}
        <output class="share-code" role="status" aria-label={t(TEXTS.code)}>
          {share.code}
        </output>
      </p>
      <p class="muted">{t(TEXTS.codeHint)}</p>
      {share.viewers.length === 0 ? (
        <p class="muted">{t(TEXTS.noViewers)}</p>
      ) : (
        <ul class="ext-hosts" aria-label={t(TEXTS.viewersOf, label)}>
          {share.viewers.map((v) => (
            <ViewerRow key={v.connectionId} code={share.code} viewer={v} />
          ))}
        </ul>
      )}
      <ErrorNote id={`${errorId}-peers`} error={share.peersError ?? null} />
      <div class="row-actions">
        <button type="button" class="btn btn-danger" aria-label={t(TEXTS.stopName, label)} onClick={() => setAsking(true)}>
          {t(TEXTS.stop)}
        </button>
        <ErrorNote id={errorId} error={stop.error} />
      </div>
      <ConfirmDialog open={asking} title={t(TEXTS.stopTitle, label)} confirmLabel={t(TEXTS.stop)} danger onCancel={() => setAsking(false)} onConfirm={() => { setAsking(false); void stop.run(); }}>
        <p>{t(TEXTS.stopBody)}</p>
      </ConfirmDialog>
    </li>
  );
}

function ViewerRow({ code, viewer }: { code: string; viewer: Viewer }) {
  const drop = useAction(() => dropViewer(code, viewer.connectionId));
  const name = shown(viewer.user || viewer.connectionId, 60);
  const state = Object.hasOwn(PEER_STATES, viewer.state) ? t(PEER_STATES[viewer.state]) : shown(viewer.state, 30);
  const route = viewer.kind === null ? null : Object.hasOwn(PEER_ROUTES, viewer.kind) ? t(PEER_ROUTES[viewer.kind]) : shown(viewer.kind, 30);
  return (
    <li>
      <bdi>{route === null ? t(TEXTS.viewer, name, state) : t(TEXTS.viewerRoute, name, state, route)}</bdi> <ActionButton action={drop} label={t(TEXTS.drop)} name={t(TEXTS.dropName, name)} kind="danger" />
    </li>
  );
}

function OpenForm() {
  const [code, setCode] = useState("");
  const [kind, setKind] = useState<ShareKind>("http");
  const [empty, setEmpty] = useState(false);
  const id = useId("view");
  const errorId = `${id}-error`;
  const action = useAction(async (signal) => {
    await openView(codeTyped(code), kind, signal);
    setCode("");
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (action.state === "pending") return;
    const c = codeTyped(code);
    setEmpty(!c);
    if (c) void action.run();
  };
  return (
    <form class="card share-form" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h2 id={`${id}-title`}>{t(TEXTS.openTitle)}</h2>
      <KindChoice name={`${id}-kind`} kind={kind} onChange={setKind} />
      <label for={`${id}-code`}>{t(TEXTS.codeField)}</label>
      <div class="row">
        <input id={`${id}-code`} type="text" spellcheck={false} autoComplete="off" value={code} aria-describedby={errorId} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
        <SubmitButton action={action} label={t(TEXTS.open)} pendingLabel={t(TEXTS.opening)} describedBy={errorId} />
      </div>
      <ErrorNote id={errorId} error={empty ? { message: t(TEXTS.needCode), hint: null, code: "empty" } : action.error} />
    </form>
  );
}

const VIEW_STATE = { connecting: TEXTS.stateConnecting, open: TEXTS.stateOpen, error: TEXTS.stateError, closed: TEXTS.stateClosed } as const;
const VIEW_CLASS = { connecting: "state-syncing", open: "state-done", error: "state-failed", closed: "state-paused" } as const;

function ViewRow({ view }: { view: View }) {
  const close = useAction(() => closeView(view.code));
  const code = shown(view.code, 40);
  return (
    <li class="card share" data-state={view.state} aria-label={t(TEXTS.viewRow, code)}>
      <div class="ext-head">
        <bdi class="name">{code}</bdi>
        <span class={`state ${VIEW_CLASS[view.state]}`}>{t(VIEW_STATE[view.state])}</span>
      </div>
      {view.state === "open" && <p>{view.kind === "http" ? t(TEXTS.openSite) : view.port !== null ? t(TEXTS.openPort, view.port) : null}</p>}
      {view.detail && (
        <p class={view.state === "error" ? "error-note" : "muted"}>
          <bdi>{shown(view.detail, 300)}</bdi>
        </p>
      )}
      <div class="row-actions">
        {view.state === "open" || view.state === "connecting" ? (
          <ActionButton action={close} label={t(TEXTS.close)} name={t(TEXTS.closeName, code)} />
        ) : (
          <button type="button" class="btn btn-plain" aria-label={t(TEXTS.forgetName, code)} onClick={() => sharingStore.set((v) => withoutView(v, view.code))}>
            {t(TEXTS.forget)}
          </button>
        )}
      </div>
    </li>
  );
}

export function SharingScreen() {
  const view = useStore(sharingStore, (s) => s);
  return (
    <section class="screen sharing" aria-labelledby="sharing-title">
      <h1 id="sharing-title" tabIndex={-1}>
        {t(TEXTS.title)}
      </h1>
      <p class="muted">{t(TEXTS.intro)}</p>
      <ShareForm />
      <section aria-labelledby="shares-title">
        <h2 id="shares-title">{t(TEXTS.sharesTitle)}</h2>
        {view.shares.length === 0 ? (
          <p class="empty">{t(TEXTS.sharesEmpty)}</p>
        ) : (
          <ul class="ext-list" aria-label={t(TEXTS.sharesTitle)}>
            {view.shares.map((s) => (
              <ShareRow key={s.code} share={s} />
            ))}
          </ul>
        )}
      </section>
      <OpenForm />
      {view.views.length > 0 && (
        <section aria-labelledby="views-title">
          <h2 id="views-title">{t(TEXTS.viewsTitle)}</h2>
          <ul class="ext-list" aria-label={t(TEXTS.viewsTitle)}>
            {view.views.map((v) => (
              <ViewRow key={v.code} view={v} />
            ))}
          </ul>
        </section>
      )}
    </section>
  );
}
