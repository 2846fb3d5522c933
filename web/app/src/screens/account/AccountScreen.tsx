// Sign in, the signed-in account with this computer's sync registration, and sign out.
import { useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../ui/held";
import { useId } from "../../ui/ids";
import { TEXTS as UI } from "../../ui/texts";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { loadConfig } from "../sync/sync";
import { FindRecord, Fingerprint, RenewKey } from "./DeviceRecord";
import { accountStore, restore, retryRegistration, signIn, signOut, unlinkDevice } from "./account";
import { TEXTS } from "./texts";

function shown(text: string): string {
  return window.velornText ? window.velornText.shown(text, 80) : text;
}

function SignInForm() {
  const [login, setLogin] = useState("");
  const [password, setPassword] = useState("");
  const [missing, setMissing] = useState(false);
  const loginId = useId("login");
  const passwordId = useId("password");
  const errorId = useId("signin-error");
  const action = useAction((signal) => signIn(login.trim(), password, signal));
  const pending = action.state === "pending";
  const submit = (e: Event) => {
    e.preventDefault();
    if (pending) return;
    if (!login.trim() || !password) {
      setMissing(true);
      return;
    }
    setMissing(false);
    void action.run();
  };
  return (
    <form class="card signin" aria-labelledby={`${loginId}-title`} onSubmit={submit} noValidate>
      <h2 id={`${loginId}-title`}>{t(TEXTS.signInTitle)}</h2>
      <p>{t(TEXTS.signInIntro)}</p>
      <label for={loginId}>{t(TEXTS.login)}</label>
      <input id={loginId} name="login" type="text" autoComplete="username" value={login} readOnly={pending}
        aria-invalid={missing && !login.trim() ? "true" : undefined} aria-describedby={errorId}
        onInput={(e) => setLogin((e.target as HTMLInputElement).value)} />
      <label for={passwordId}>{t(TEXTS.password)}</label>
      <input id={passwordId} name="password" type="password" autoComplete="current-password" value={password} readOnly={pending}
        aria-invalid={missing && !password ? "true" : undefined} aria-describedby={errorId}
        onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
      <div class="row">
        <SubmitButton action={action} label={t(TEXTS.signIn)} pendingLabel={t(TEXTS.signingIn)} describedBy={errorId} />
      </div>
      <ErrorNote id={errorId} error={missing ? { message: t(TEXTS.needBoth), hint: null, code: "missing" } : action.error} />
    </form>
  );
}

function Registration() {
  const s = useStore(accountStore, (a) => a);
  const retry = useAction(() => retryRegistration());
  const [asking, setAsking] = useState(false);
  const unlink = useAction(async (signal) => {
    await unlinkDevice(signal);
    await loadConfig();
  });
  const errorId = useId("reg-error");
  let line = t(TEXTS.deviceNone);
  if (s.device) line = t(TEXTS.deviceRegistered, shown(s.device.name ?? "?"), s.device.id);
  else if (s.registration.state === "pending") line = t(TEXTS.deviceRegistering);
  else if (s.registration.state === "failed") line = t(TEXTS.deviceFailed);
  return (
    <section class="card" aria-labelledby="account-device">
      <h2 id="account-device">{t(TEXTS.device)}</h2>
      <p role="status" data-registration={s.device ? "registered" : s.registration.state}>{line}</p>
      <Fingerprint />
      {s.registration.state === "failed" && !s.device && (
        <>
          <ErrorNote id={errorId} error={s.registration.error} />
          <ActionButton action={retry} label={t(TEXTS.retry)} />
        </>
      )}
      {s.registration.state === "unlinked" && !s.device && (
        <>
          <p>{t(TEXTS.unlinked)}</p>
          <ActionButton action={retry} label={t(TEXTS.registerAgain)} />
        </>
      )}
      {!s.device && (s.registration.state === "unlinked" || s.registration.state === "failed") && <FindRecord />}
      {s.device && <RenewKey deviceId={s.device.id} />}
      {s.device && (
        <span class="action">
          <button type="button" class="btn btn-plain" {...held(unlink.state === "pending")} aria-describedby={`${errorId}-unlink`} onClick={(e) => pressWhileHeld(unlink.state === "pending", e) || setAsking(true)}>
            {t(TEXTS.unlink)}
          </button>
          <ErrorNote id={`${errorId}-unlink`} error={unlink.error} />
        </span>
      )}
      <ConfirmDialog
        open={asking}
        title={t(TEXTS.unlinkTitle)}
        confirmLabel={t(TEXTS.unlink)}
        danger
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          void unlink.run();
        }}
      >
        <p>{t(TEXTS.unlinkBody)}</p>
      </ConfirmDialog>
    </section>
  );
}

function SignedIn() {
  const s = useStore(accountStore, (a) => a);
  const [asking, setAsking] = useState(false);
  const out = useAction((signal) => signOut(signal));
  const again = useAction(() => restore());
  return (
    <>
      <section class="card" aria-labelledby="account-user">
        <h2 id="account-user">{t(TEXTS.signedInAs, shown(s.user?.username ?? s.device?.name ?? "?"))}</h2>
        {s.user?.email && <p class="muted">{shown(s.user.email)}</p>}
        {s.offline && (
          <p class="warning" role="status">
            {t(TEXTS.offline)} <ActionButton action={again} label={t(TEXTS.retry)} />
          </p>
        )}
        <div class="row">
          <button type="button" class="btn btn-danger" onClick={(e) => pressWhileHeld(out.state === "pending", e) || setAsking(true)} {...held(out.state === "pending")}>
            {t(TEXTS.signOut)}
          </button>
          {out.state === "pending" && (
            <button type="button" class="btn btn-plain btn-small" onClick={() => out.cancel()}>
              {t(UI.stopWaiting)}
            </button>
          )}
        </div>
        <ErrorNote id="signout-error" error={out.error} />
      </section>
      <Registration />
      <ConfirmDialog
        open={asking}
        title={t(TEXTS.signOutTitle)}
        confirmLabel={t(TEXTS.signOut)}
        danger
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          void out.run();
        }}
      >
        <p>{t(TEXTS.signOutStops)}</p>
        <p>{t(TEXTS.signOutKeeps)}</p>
      </ConfirmDialog>
    </>
  );
}

export function AccountScreen() {
  const s = useStore(accountStore, (a) => a);
  return (
    <section class="screen" aria-labelledby="account-title">
      <h1 id="account-title" tabIndex={-1}>
        {t(TEXTS.title)}
      </h1>
      {s.notice && (
        <p class="notice" role="status">
          {s.notice === "expired" ? t(TEXTS.expired) : t(TEXTS.signedOut)}
        </p>
      )}
      <ErrorNote id="account-start-error" error={s.startError} />
      {s.phase === "starting" && <p role="status">{t(TEXTS.starting)}</p>}
      {s.phase === "signedOut" && <SignInForm />}
      {s.phase === "signedIn" && <SignedIn />}
    </section>
  );
}
