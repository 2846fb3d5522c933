// Access for another of the person's devices. On a computer where the Secure Area is locked and that
// holds no wrap of its own: a request with this computer's key, and its fingerprint to type on the
// other device. Where it is open: the requests, each answered with the fingerprint typed, and the code
// both devices then show.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { firstShown, itemMatches } from "../../ui/bounded";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { fingerprintTyped, requestsOf, type PendingRequest } from "./model";
import { declineRequest, grantAccess, loadSecure, ownDeviceKey, requestAccess, secureStore, withdrawRequest, type OwnKey, type SecureView } from "./secure";
import { TEXTS } from "./texts";

export function AskAccess({ view }: { view: SecureView }) {
  const [key, setKey] = useState<OwnKey | null>(null);
  const id = useId("ask");
  const ownId = view.info?.deviceId;
  const asked = ownId !== null && ownId !== undefined ? view.doc?.requests?.[String(ownId)] : undefined;
  // A request made before (on an earlier run): its fingerprint is this computer's, shown again.
  useEffect(() => {
    if (!asked || key) return;
    let live = true;
    ownDeviceKey().then((k) => live && setKey(k), () => {});
    return () => {
      live = false;
    };
  }, [asked?.publicKey]);
  const ask = useAction(async (signal) => setKey(await requestAccess(signal)));
  const check = useAction(() => loadSecure());
  const withdraw = useAction((signal) => withdrawRequest(signal));
  const waiting = !!asked && !!key && asked.publicKey === key.publicKey;
  return (
    <section class="card secure-ask" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.askTitle)}</h2>
      <p>{t(TEXTS.askIntro)}</p>
      {waiting && key ? (
        <>
          <p id={`${id}-fp`}>{t(TEXTS.ownFingerprint)}</p>
          <output class="verify-code" role="status" aria-labelledby={`${id}-fp`}>
            {key.fingerprint}
          </output>
          <p class="muted">{t(TEXTS.askWaiting)}</p>
          <div class="row">
            <ActionButton action={check} label={t(TEXTS.checkAgain)} pendingLabel={t(TEXTS.checking)} kind="primary" />
            <ActionButton action={withdraw} label={t(TEXTS.withdraw)} />
          </div>
        </>
      ) : (
        <div class="row">
          <ActionButton action={ask} label={t(TEXTS.ask)} pendingLabel={t(TEXTS.askingAccess)} />
        </div>
      )}
    </section>
  );
}

function requestName(r: PendingRequest): string {
  return t(TEXTS.requestRow, shown(r.name ?? "?", 80), r.deviceId);
}

function RequestRow({ req, onGranted }: { req: PendingRequest; onGranted(name: string, code: string): void }) {
  const [typed, setTyped] = useState("");
  const [problem, setProblem] = useState(false);
  const id = useId("req");
  const errorId = `${id}-error`;
  const name = requestName(req);
  const grant = useAction(async (signal) => {
    const code = await grantAccess(req, typed, signal);
    onGranted(name, code);
  });
  const decline = useAction((signal) => declineRequest(req, signal));
  const submit = (e: Event) => {
    e.preventDefault();
    if (grant.state === "pending") return;
    const bad = fingerprintTyped(typed) !== "ok";
    setProblem(bad);
    if (!bad) void grant.run();
  };
  return (
    <li aria-label={name}>
      <bdi class="request-name">{name}</bdi>
      <form class="grant-form" aria-label={t(TEXTS.grantName, name)} onSubmit={submit} noValidate>
        <label for={`${id}-fp`}>{t(TEXTS.requestFingerprint, name)}</label>
        <div class="row">
          <input id={`${id}-fp`} type="text" inputMode="numeric" autoComplete="off" spellcheck={false} value={typed} aria-describedby={errorId} aria-invalid={problem ? "true" : undefined} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
          <SubmitButton action={grant} label={t(TEXTS.grant)} pendingLabel={t(TEXTS.asking)} describedBy={errorId} />
          <ActionButton action={decline} label={t(TEXTS.decline)} name={t(TEXTS.declineName, name)} kind="danger" />
        </div>
        <ErrorNote id={errorId} error={problem ? { message: t(TEXTS.needFingerprint), hint: null, code: "fingerprint" } : grant.error} />
      </form>
    </li>
  );
}

export function AccessRequests() {
  const view = useStore(secureStore, (s) => s);
  const [granted, setGranted] = useState<{ name: string; code: string } | null>(null);
  const refresh = useAction(() => loadSecure());
  const id = useId("requests");
  const [query, setQuery] = useState("");
  const requests = requestsOf(view.doc, view.info?.deviceId ?? null);
  const listed = firstShown(requests.filter((r) => itemMatches(r, query, (x) => [x.name, x.deviceId])));
  return (
    <section class="card secure-requests" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.requestsTitle)}</h2>
      {granted && (
        <div class="granted" role="group" aria-labelledby={`${id}-granted`}>
          <h3 id={`${id}-granted`}>{t(TEXTS.grantedTitle, granted.name)}</h3>
          <p>{t(TEXTS.grantedIntro)}</p>
          <output class="verify-code" role="status" aria-label={t(TEXTS.grantedCode)}>
            {granted.code}
          </output>
          <div class="row">
            <button type="button" class="btn btn-primary" onClick={() => setGranted(null)}>
              {t(TEXTS.grantedOk)}
            </button>
          </div>
        </div>
      )}
      {requests.length > 5 && (
        <input type="search" class="list-filter" aria-label={t(TEXTS.requestsFilter)} placeholder={t(TEXTS.requestsFilter)} value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
      )}
      {listed.hidden > 0 && <p class="muted">{t(TEXTS.requestsHidden, listed.hidden)}</p>}
      {requests.length === 0 ? (
        <p class="muted">{t(TEXTS.requestsNone)}</p>
      ) : listed.shown.length === 0 ? (
        <p class="muted">{t(TEXTS.requestsNoMatch)}</p>
      ) : (
        <ul class="access-requests" aria-label={t(TEXTS.requestsList)}>
          {listed.shown.map((r) => (
            <RequestRow key={`${r.deviceId}:${r.publicKey}`} req={r} onGranted={(name, code) => setGranted({ name, code })} />
          ))}
        </ul>
      )}
      <div class="row">
        <ActionButton action={refresh} label={t(TEXTS.refresh)} />
      </div>
    </section>
  );
}
