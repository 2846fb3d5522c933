// The programs' sign-in requests: who asks, the code to compare with the program's, the scopes asked for
// (each can be left out but the one every sign-in needs), the time left, approve and refuse.
import { useEffect, useState } from "preact/hooks";
import { lang, t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { firstShown, itemMatches } from "../../../ui/bounded";
import { ErrorNote } from "../../../ui/ErrorNote";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { answerLogin, dismissLogin, hideLogin, loginStore, showLogin } from "./login";
import { ALWAYS_GRANTED, approvalOf, FOLDER_SCOPE, secondsLeft, type LoginEntry, type LoginScope } from "./model";
import { LOGIN_TEXTS as TX } from "./texts";

function scopeLabel(s: LoginScope): string {
  const label = lang() === "tr" ? s.tr ?? s.en : s.en ?? s.tr;
  return label ? `${shown(label, 120)} (${shown(s.id, 64)})` : shown(s.id, 64);
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return now;
}

function Request({ entry }: { entry: LoginEntry }) {
  const r = entry.request;
  const id = useId("login");
  const name = shown(r.programName, 80);
  const [ticked, setTicked] = useState<ReadonlySet<string>>(() => new Set(r.scopes.map((s) => s.id)));
  const [folder, setFolder] = useState("");
  const [problem, setProblem] = useState(false);
  const [query, setQuery] = useState("");
  const listed = firstShown(r.scopes.filter((s) => itemMatches(s, query, (x) => [x.id, x.tr, x.en])));
  const open = entry.end === null;
  const now = useNow(open);
  const approve = useAction(async (signal) => {
    const answer = approvalOf(r, ticked, folder);
    setProblem(answer === "folderMissing");
    if (answer === "folderMissing") return;
    await answerLogin(r.id, answer, signal);
  });
  const deny = useAction((signal) => answerLogin(r.id, { approve: false }, signal));
  const busy = approve.state === "pending" || deny.state === "pending";
  const toggle = (scope: string, on: boolean) =>
    setTicked((old) => {
      const next = new Set(old);
      if (on) next.add(scope);
      else next.delete(scope);
      return next;
    });
  return (
    <li class="card program-login" aria-label={t(TX.requestOf, name)}>
      <h3 class="program-login-title" dir="auto">{t(TX.asks, name)}</h3>
      {r.userCode && (
        <p>
          <strong class="program-login-code" dir="ltr">{t(TX.code, shown(r.userCode, 16))}</strong>{" "}
          <span class="muted">{t(TX.codeHint)}</span>
        </p>
      )}
      {open ? (
        <>
          <p class="muted" role="timer" aria-live="off">{t(TX.left, secondsLeft(r, now))}</p>
          {r.scopes.length > 0 && (
            <fieldset class="program-login-scopes" disabled={busy}>
              <legend>{t(TX.scopes)}</legend>
              {r.scopes.length > 10 && (
                <input type="search" class="list-filter" aria-label={t(TX.scopeFilter)} placeholder={t(TX.scopeFilter)} value={query}
                  onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
              )}
              {/* Before the list: what is not shown is given with the approval too. */}
              {listed.hidden > 0 && <p class="warning">{t(TX.scopesHidden, listed.hidden)}</p>}
              {listed.shown.length === 0 && <p class="muted">{t(TX.scopeNoMatch)}</p>}
              {listed.shown.map((s) => (
                <label class="check" key={s.id}>
                  <input type="checkbox" checked={s.id === ALWAYS_GRANTED || ticked.has(s.id)} disabled={s.id === ALWAYS_GRANTED}
                    onChange={(e) => toggle(s.id, (e.target as HTMLInputElement).checked)} />
                  <bdi>{scopeLabel(s)}</bdi>
                  {s.id === ALWAYS_GRANTED && <span class="muted"> {t(TX.always)}</span>}
                </label>
              ))}
              {ticked.has(FOLDER_SCOPE) && r.scopes.some((s) => s.id === FOLDER_SCOPE) && (
                <span class="program-login-folder">
                  <label for={`${id}-folder`}>{t(TX.folder)}</label>
                  <input id={`${id}-folder`} type="text" inputMode="numeric" autoComplete="off" value={folder}
                    aria-invalid={problem ? "true" : undefined} aria-describedby={`${id}-folder-error`}
                    onInput={(e) => setFolder((e.target as HTMLInputElement).value)} />
                </span>
              )}
            </fieldset>
          )}
          <ErrorNote id={`${id}-folder-error`} error={problem ? { message: t(TX.folderMissing), hint: null, code: "folder_required" } : null} />
          <div class="row">
            <ActionButton action={approve} label={t(TX.approve)} pendingLabel={t(TX.approving)} name={t(TX.approveName, name)}
              kind="primary" />
            <ActionButton action={deny} label={t(TX.deny)} name={t(TX.denyName, name)} kind="danger" />
          </div>
        </>
      ) : (
        <div class="row">
          <p role="status" class={`program-login-end program-login-${entry.end}`}>{t(TX.end[entry.end])}</p>
          <button type="button" class="btn btn-plain" aria-label={t(TX.dismissName, name)} onClick={() => dismissLogin(r.id)}>
            {t(TX.dismiss)}
          </button>
        </div>
      )}
      {/* An approval the service refused ends the request: its reason stays with the entry. */}
      {!open && <ErrorNote id={`${id}-end-error`} error={approve.error ?? deny.error} />}
    </li>
  );
}

export function LoginRequests() {
  const view = useStore(loginStore, (v) => v);
  const load = useAction(() => showLogin());
  useEffect(() => {
    void load.run();
    return () => hideLogin();
  }, []);
  // Nothing to show takes no room; the requests are still taken over while the screen is up.
  if (view.entries.length === 0 && view.auto.length === 0 && !load.error) return null;
  return (
    <section aria-labelledby="programs-login" class="program-logins">
      <h2 id="programs-login">{t(TX.title)}</h2>
      <ErrorNote id="programs-login-error" error={load.error} />
      {view.auto.length > 0 && <p role="status" class="muted">{t(TX.auto, view.auto.map((n) => shown(n, 80)).join(", "))}</p>}
      {view.entries.length === 0 ? (
        <p class="muted">{t(TX.none)}</p>
      ) : (
        <ul class="program-list" aria-labelledby="programs-login">
          {view.entries.map((e) => <Request key={e.request.id} entry={e} />)}
        </ul>
      )}
    </section>
  );
}
