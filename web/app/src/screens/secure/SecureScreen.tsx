// The Secure Area: set up with the recovery key shown once, unlocked with the password, this computer's
// key or the recovery key, locked; once open, the vaults and their secrets.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { SubmitButton } from "../../ui/SubmitButton";
import { TEXTS as UI } from "../../ui/texts";
import { useAction } from "../../ui/useAction";
import { passwordProblem, recoveryKeyTyped, type Prepared } from "./model";
import {
  cancelSetup,
  changePassword,
  confirmVerify,
  deviceWrap,
  finishSetup,
  forgetDevice,
  rememberDevice,
  loadSecure,
  lockSecure,
  newRecoveryKey,
  passwordScore,
  prepareSetup,
  recoveryKeyFromPicture,
  secureStore,
  unlockWithDevice,
  unlockWithPassword,
  unlockWithRecovery,
  type SecureView,
} from "./secure";
import { strengthName, TEXTS } from "./texts";
import { AccessRequests, AskAccess } from "./AccessPanel";
import { VaultPanel } from "./VaultPanel";
import { forgetOpenVaults, loadVaults } from "./vaults";

function inputValue(e: Event): string {
  return (e.target as HTMLInputElement).value;
}

function Strength({ password }: { password: string }) {
  const [score, setScore] = useState<number | null>(null);
  const asked = useRef(0);
  useEffect(() => {
    const n = ++asked.current;
    if (!password) {
      setScore(null);
      return;
    }
    passwordScore(password).then(
      (s) => n === asked.current && setScore(s),
      () => n === asked.current && setScore(null),
    );
  }, [password]);
  if (score === null) return null;
  const name = t(strengthName(score));
  return (
    <p class="strength" role="status" data-score={score}>
      <meter min={0} max={4} low={2} high={3} optimum={4} value={score} aria-label={t(TEXTS.strength)} />
      <span>{`${t(TEXTS.strength)}: ${name}`}</span>
    </p>
  );
}

function SetupForm({ view, onPrepared }: { view: SecureView; onPrepared(p: Prepared): void }) {
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const canRemember = view.info?.deviceId !== null && view.info?.deviceId !== undefined;
  const [remember, setRemember] = useState(true);
  const [problem, setProblem] = useState<string | null>(null);
  const id = useId("setup");
  const errorId = `${id}-error`;
  const action = useAction(async (signal) => {
    const p = await prepareSetup(password, canRemember && remember, signal);
    setPassword("");
    setAgain("");
    onPrepared(p);
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (action.state === "pending") return;
    const p = passwordProblem(password, again);
    setProblem(p === "empty" ? t(TEXTS.needPassword) : p === "mismatch" ? t(TEXTS.mismatch) : null);
    if (!p) void action.run();
  };
  return (
    <form class="card secure-setup" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h2 id={`${id}-title`}>{t(TEXTS.setupTitle)}</h2>
      <p>{t(TEXTS.setupIntro)}</p>
      <label for={`${id}-pw`}>{t(TEXTS.newPassword)}</label>
      <input id={`${id}-pw`} type="password" autoComplete="new-password" value={password} aria-describedby={errorId} onInput={(e) => setPassword(inputValue(e))} />
      <Strength password={password} />
      <label for={`${id}-again`}>{t(TEXTS.newPasswordAgain)}</label>
      <input id={`${id}-again`} type="password" autoComplete="new-password" value={again} aria-describedby={errorId} aria-invalid={problem === t(TEXTS.mismatch) ? "true" : undefined} onInput={(e) => setAgain(inputValue(e))} />
      <label class="check">
        <input type="checkbox" checked={canRemember && remember} disabled={!canRemember} aria-describedby={canRemember ? undefined : `${id}-why`} onChange={(e) => setRemember((e.target as HTMLInputElement).checked)} />
        {t(TEXTS.remember)}
      </label>
      {!canRemember && (
        <span id={`${id}-why`} class="why">
          {t(TEXTS.rememberWhy)}
        </span>
      )}
      <div class="row">
        <SubmitButton action={action} label={t(TEXTS.prepare)} pendingLabel={t(TEXTS.preparing)} describedBy={errorId} />
      </div>
      <ErrorNote id={errorId} error={problem ? { message: problem, hint: null, code: "bad_password" } : action.error} />
    </form>
  );
}

function RecoveryKeyCard({ prepared, onGone }: { prepared: Prepared; onGone(): void }) {
  const [saved, setSaved] = useState(false);
  const id = useId("recovery");
  const finish = useAction(async (signal) => {
    await finishSetup(prepared, signal);
    onGone();
  });
  const cancel = useAction(async () => {
    await cancelSetup();
    onGone();
  });
  return (
    <section class="card secure-recovery" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.recoveryTitle)}</h2>
      <p>{t(TEXTS.recoveryIntro)}</p>
      <output class="recovery-key" role="status" aria-label={t(TEXTS.recoveryKey)}>
        {prepared.recoveryKey}
      </output>
      <label class="check">
        <input type="checkbox" checked={saved} onChange={(e) => setSaved((e.target as HTMLInputElement).checked)} />
        {t(TEXTS.savedIt)}
      </label>
      <div class="row">
        <ActionButton action={finish} label={t(TEXTS.finish)} pendingLabel={t(TEXTS.finishing)} kind="primary" disabledWhy={saved ? null : t(TEXTS.savedWhy)} />
        <ActionButton action={cancel} label={t(TEXTS.cancelSetup)} />
      </div>
    </section>
  );
}

function Setup({ view }: { view: SecureView }) {
  const [prepared, setPrepared] = useState<Prepared | null>(null);
  return prepared ? <RecoveryKeyCard prepared={prepared} onGone={() => setPrepared(null)} /> : <SetupForm view={view} onPrepared={setPrepared} />;
}

// The recovery key from a picture of its QR code: a file chosen in the field, or dropped on the form
// (`dropped` carries it here). The key read goes into the form's field, for the person to check.
function QrRead({ onKey, dropped }: { onKey(key: string): void; dropped: File | null }) {
  const id = useId("qr");
  const [read, setRead] = useState(false);
  const action = useAction(async (signal, file: File) => {
    setRead(false);
    onKey(await recoveryKeyFromPicture(file, signal));
    setRead(true);
  });
  useEffect(() => {
    if (dropped) void action.run(dropped);
  }, [dropped]);
  const pending = action.state === "pending";
  return (
    <div class="qr-read">
      <label for={id}>{t(TEXTS.qrPick)}</label>
      <div class="row">
        <input id={id} type="file" accept="image/png,image/jpeg,image/webp,image/bmp" aria-describedby={`${id}-what ${id}-error`} disabled={pending}
          onChange={(e) => {
            const input = e.target as HTMLInputElement;
            const file = input.files?.[0];
            if (file) void action.run(file);
            input.value = "";
          }} />
        {pending && (
          <>
            <span role="status">{t(TEXTS.qrReading)}</span>
            <button type="button" class="btn btn-plain btn-small" onClick={() => action.cancel()}>
              {t(UI.stopWaiting)}
            </button>
          </>
        )}
      </div>
      <span id={`${id}-what`} class="why">
        {t(TEXTS.qrDrop)}
      </span>
      {read && !pending && (
        <p role="status" class="notice">
          {t(TEXTS.qrRead)}
        </p>
      )}
      <ErrorNote id={`${id}-error`} error={action.error} />
    </div>
  );
}

function SecretForm({ title, label, type, autoComplete, run, submitLabel, pendingLabel, qr }: {
  title: string;
  label: string;
  type: "password" | "text";
  autoComplete: string;
  run(text: string, signal: AbortSignal): Promise<void>;
  submitLabel: string;
  pendingLabel: string;
  qr?: boolean;
}) {
  const [dropped, setDropped] = useState<File | null>(null);
  const [text, setText] = useState("");
  const [empty, setEmpty] = useState(false);
  const id = useId("unlock");
  const errorId = `${id}-error`;
  const action = useAction(async (signal) => {
    await run(text, signal);
    setText("");
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (action.state === "pending") return;
    setEmpty(!text);
    if (text) void action.run();
  };
  return (
    <form
      class="unlock-form"
      aria-label={title}
      onSubmit={submit}
      noValidate
      onDragOver={qr ? (e) => e.preventDefault() : undefined}
      onDrop={
        qr
          ? (e) => {
              e.preventDefault();
              const file = e.dataTransfer?.files?.[0];
              if (file) setDropped(file);
            }
          : undefined
      }
    >
      <label for={id}>{label}</label>
      <div class="row">
        <input id={id} type={type} autoComplete={autoComplete} spellcheck={false} value={text} aria-describedby={errorId} onInput={(e) => setText(inputValue(e))} />
        <SubmitButton action={action} label={submitLabel} pendingLabel={pendingLabel} describedBy={errorId} />
      </div>
      <ErrorNote id={errorId} error={empty ? { message: t(TEXTS.needText), hint: null, code: "empty" } : action.error} />
      {qr && <QrRead dropped={dropped} onKey={(k) => { setText(k); setEmpty(false); }} />}
    </form>
  );
}

function Unlock({ view }: { view: SecureView }) {
  const [recovery, setRecovery] = useState(false);
  const device = useAction((signal) => unlockWithDevice(signal));
  const id = useId("unlock-card");
  return (
    <section class="card secure-unlock" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.unlockTitle)}</h2>
      {deviceWrap(view) && (
        <div class="row">
          <ActionButton action={device} label={t(TEXTS.unlockDevice)} pendingLabel={t(TEXTS.unlocking)} kind="primary" />
        </div>
      )}
      <SecretForm title={t(TEXTS.unlockTitle)} label={t(TEXTS.password)} type="password" autoComplete="current-password" run={unlockWithPassword} submitLabel={t(TEXTS.unlock)} pendingLabel={t(TEXTS.unlocking)} />
      <button type="button" class="btn btn-plain" aria-expanded={recovery ? "true" : "false"} aria-controls={`${id}-recovery`} onClick={() => setRecovery(!recovery)}>
        {t(TEXTS.forgot)}
      </button>
      <div id={`${id}-recovery`} hidden={!recovery}>
        {recovery && (
          <SecretForm title={t(TEXTS.recoveryUnlockTitle)} label={t(TEXTS.recoveryKey)} type="text" autoComplete="off" run={(text, signal) => unlockWithRecovery(recoveryKeyTyped(text), signal)} submitLabel={t(TEXTS.recoveryUnlockTitle)} pendingLabel={t(TEXTS.unlocking)} qr />
        )}
      </div>
    </section>
  );
}

function Verify({ code }: { code: string }) {
  const same = useAction(() => confirmVerify(true));
  const different = useAction(() => confirmVerify(false));
  const id = useId("verify");
  return (
    <section class="card secure-verify" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.verifyTitle)}</h2>
      <p>{t(TEXTS.verifyIntro)}</p>
      <output class="verify-code" role="status" aria-label={t(TEXTS.verifyTitle)}>
        {code}
      </output>
      <div class="row">
        <ActionButton action={same} label={t(TEXTS.same)} kind="primary" />
        <ActionButton action={different} label={t(TEXTS.different)} kind="danger" />
      </div>
    </section>
  );
}

function Unlocked({ view }: { view: SecureView }) {
  const lock = useAction(async () => {
    await lockSecure();
    forgetOpenVaults();
  });
  const forget = useAction(async (signal) => {
    await forgetDevice(signal);
    forgetOpenVaults();
  });
  const remember = useAction((signal) => rememberDevice(signal));
  const [asking, setAsking] = useState(false);
  const id = useId("open");
  const remembered = deviceWrap(view) !== null;
  return (
    <section class="card secure-open" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.openTitle)}</h2>
      {remembered && <p class="muted">{t(TEXTS.deviceKeyHere)}</p>}
      <p class="muted">{t(TEXTS.lockWhat)}</p>
      <div class="row">
        <ActionButton action={lock} label={t(TEXTS.lock)} kind="primary" />
        {!remembered && view.info?.deviceId != null && (
          <ActionButton action={remember} label={t(TEXTS.rememberDevice)} pendingLabel={t(TEXTS.remembering)} />
        )}
        {view.info?.hasDeviceKey && (
          <>
            <button type="button" class="btn btn-danger" onClick={() => setAsking(true)}>
              {t(TEXTS.forgetDevice)}
            </button>
            <ErrorNote id={`${id}-forget-error`} error={forget.error} />
          </>
        )}
      </div>
      <ConfirmDialog open={asking} title={t(TEXTS.forgetTitle)} confirmLabel={t(TEXTS.forget)} danger onCancel={() => setAsking(false)} onConfirm={() => { setAsking(false); void forget.run(); }}>
        <p>{t(TEXTS.forgetBody)}</p>
      </ConfirmDialog>
    </section>
  );
}

function NewRecoveryKey() {
  const [key, setKey] = useState<string | null>(null);
  const action = useAction(async (signal) => setKey(await newRecoveryKey(signal)));
  const id = useId("new-recovery");
  if (key) {
    return (
      <section class="card secure-recovery" aria-labelledby={`${id}-title`}>
        <h2 id={`${id}-title`}>{t(TEXTS.newRecoveryTitle)}</h2>
        <p>{t(TEXTS.recoveryIntro)}</p>
        <output class="recovery-key" role="status" aria-label={t(TEXTS.recoveryKey)}>
          {key}
        </output>
        <div class="row">
          <button type="button" class="btn btn-primary" onClick={() => setKey(null)}>
            {t(TEXTS.done)}
          </button>
        </div>
      </section>
    );
  }
  return (
    <div class="card row">
      <ActionButton action={action} label={t(TEXTS.newRecovery)} pendingLabel={t(TEXTS.asking)} />
      <span class="why">{t(TEXTS.newRecoveryWhat)}</span>
    </div>
  );
}

function ChangePassword() {
  const [password, setPassword] = useState("");
  const [again, setAgain] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const id = useId("change-pw");
  const errorId = `${id}-error`;
  const action = useAction(async (signal) => {
    await changePassword(password, signal);
    setPassword("");
    setAgain("");
    setDone(true);
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (action.state === "pending") return;
    setDone(false);
    const p = passwordProblem(password, again);
    setProblem(p === "empty" ? t(TEXTS.needPassword) : p === "mismatch" ? t(TEXTS.mismatch) : null);
    if (!p) void action.run();
  };
  return (
    <form class="card secure-setup" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h2 id={`${id}-title`}>{t(TEXTS.passwordTitle)}</h2>
      <label for={`${id}-pw`}>{t(TEXTS.newPassword)}</label>
      <input id={`${id}-pw`} type="password" autoComplete="new-password" value={password} aria-describedby={errorId} onInput={(e) => setPassword(inputValue(e))} />
      <Strength password={password} />
      <label for={`${id}-again`}>{t(TEXTS.newPasswordAgain)}</label>
      <input id={`${id}-again`} type="password" autoComplete="new-password" value={again} aria-describedby={errorId} onInput={(e) => setAgain(inputValue(e))} />
      <div class="row">
        <SubmitButton action={action} label={t(TEXTS.change)} pendingLabel={t(TEXTS.asking)} describedBy={errorId} />
      </div>
      {done && (
        <p role="status" class="notice">
          {t(TEXTS.changed)}
        </p>
      )}
      <ErrorNote id={errorId} error={problem ? { message: problem, hint: null, code: "bad_password" } : action.error} />
    </form>
  );
}

const STATE_TEXT = { notSetUp: TEXTS.stateNotSetUp, locked: TEXTS.stateLocked, unlocked: TEXTS.stateUnlocked } as const;

export function SecureScreen() {
  const view = useStore(secureStore, (s) => s);
  const retry = useAction(() => loadSecure());
  const heading = useRef<HTMLHeadingElement>(null);
  const seen = useRef<string | null>(null);
  useEffect(() => {
    void loadSecure();
    void loadVaults();
  }, []);
  // Set up, unlocked or locked, the card that held the focus is gone: the focus goes to the area's
  // heading, from where the next card is one Tab away. In the same turn as the change, before the frame
  // that shows it: a key pressed as the new state shows would otherwise go to the page's body.
  useLayoutEffect(() => {
    const before = seen.current;
    seen.current = view.phase;
    if (before === null || before === "loading" || before === view.phase) return;
    const active = document.activeElement;
    if (!active || active === document.body || !active.isConnected) heading.current?.focus();
  }, [view.phase]);
  return (
    <section class="screen secure" aria-labelledby="secure-title">
      <h1 id="secure-title" tabIndex={-1} ref={heading}>
        {t(TEXTS.title)}
      </h1>
      <p class="muted">{t(TEXTS.intro)}</p>
      {(view.phase === "notSetUp" || view.phase === "locked" || view.phase === "unlocked") && (
        <p role="status" class={`secure-state state-${view.phase}`} data-state={view.phase}>
          {t(TEXTS.status, t(STATE_TEXT[view.phase]))}
        </p>
      )}
      {view.phase === "loading" && <p class="empty">{t(TEXTS.loading)}</p>}
      {view.phase === "signedOut" && (
        <div class="card">
          <p class="empty">{t(TEXTS.signedOut)}</p>
          <a class="btn btn-primary" href="#/account">
            {t(TEXTS.goSignIn)}
          </a>
        </div>
      )}
      {view.phase === "failed" && (
        <div class="card">
          <ErrorNote id="secure-load-error" error={view.error} />
          <ActionButton action={retry} label={t(TEXTS.retry)} />
        </div>
      )}
      {view.phase === "notSetUp" && <Setup view={view} />}
      {view.phase === "locked" && view.verifyCode && <Verify code={view.verifyCode} />}
      {view.phase === "locked" && !view.verifyCode && <Unlock view={view} />}
      {view.phase === "locked" && !view.verifyCode && !deviceWrap(view) && view.info?.deviceId != null && <AskAccess view={view} />}
      {view.phase === "unlocked" && (
        <>
          <Unlocked view={view} />
          <NewRecoveryKey />
          <ChangePassword />
          <AccessRequests />
          <VaultPanel />
        </>
      )}
    </section>
  );
}
