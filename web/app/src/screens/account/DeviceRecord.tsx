// This computer's part of its sync registration: its fingerprint, a new device key for its record
// (asked first), and, when it is no sync device now, its earlier records on the service to attach to
// again. An account that asks for the code it mails gets a field for it beside the control.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../ui/held";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { SubmitButton } from "../../ui/SubmitButton";
import { TEXTS as UI } from "../../ui/texts";
import { useAction } from "../../ui/useAction";
import { attachToRecord, findRecords, loadFingerprint, renewDeviceKey } from "./account";
import { codeAskOf, fingerprintShown, type FoundRecord } from "./model";
import { TEXTS } from "./texts";

export function Fingerprint() {
  const [fp, setFp] = useState<string | null>(null);
  const id = useId("fingerprint");
  useEffect(() => {
    let live = true;
    loadFingerprint().then((v) => live && setFp(v), () => live && setFp(null));
    return () => {
      live = false;
    };
  }, []);
  if (fp === null) return null;
  return (
    <div class="device-fingerprint">
      <span id={id}>{t(TEXTS.fingerprint)}</span>
      <output class="fingerprint-code" role="status" aria-labelledby={id}>
        {fingerprintShown(fp)}
      </output>
      <span class="muted">{t(TEXTS.fingerprintWhat)}</span>
    </div>
  );
}

// A control that gives a record a new key: its button (or the confirmation it opens), and when the
// service asks for the e-mail code, a field for it; what was typed stays after a refusal.
function RekeyControl({ label, name, pendingLabel, confirm, run, onDone }: {
  label: string;
  name?: string;
  pendingLabel: string;
  confirm?: { title: string; body: string; button: string };
  run(code: string, signal: AbortSignal): Promise<void>;
  onDone?(): void;
}) {
  const [code, setCode] = useState("");
  const [asking, setAsking] = useState(false);
  const [empty, setEmpty] = useState(false);
  const id = useId("rekey");
  const errorId = `${id}-error`;
  const [wantsCode, setWantsCode] = useState(false);
  const action = useAction(async (signal) => {
    await run(code, signal);
    setCode("");
    setWantsCode(false);
    onDone?.();
  });
  const pending = action.state === "pending";
  const ask = codeAskOf(action.error?.code ?? null);
  useEffect(() => {
    if (ask) setWantsCode(true);
  }, [ask]);
  const start = () => {
    if (confirm) setAsking(true);
    else void action.run();
  };
  const submit = (e: Event) => {
    e.preventDefault();
    if (pending) return;
    setEmpty(!code.trim());
    if (code.trim()) void action.run();
  };
  return (
    <div class="rekey">
      {!wantsCode && (
        <span class="action" data-state={action.state}>
          <button type="button" class="btn btn-plain" {...held(pending)} aria-label={name} aria-describedby={errorId} onClick={(e) => pressWhileHeld(pending, e) || start()}>
            {pending ? pendingLabel : label}
          </button>
          {pending && (
            <button type="button" class="btn btn-plain btn-small" onClick={() => action.cancel()}>
              {t(UI.stopWaiting)}
            </button>
          )}
        </span>
      )}
      {wantsCode && (
        <form class="email-code" aria-label={t(TEXTS.emailCodeTitle)} onSubmit={submit} noValidate>
          <p>{t(TEXTS.emailCodeWhy)}</p>
          <label for={`${id}-code`}>{t(TEXTS.emailCode)}</label>
          <div class="row">
            <input id={`${id}-code`} type="text" inputMode="numeric" autoComplete="one-time-code" spellcheck={false} value={code} aria-describedby={errorId} onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
            <SubmitButton action={action} label={t(TEXTS.sendCode)} pendingLabel={pendingLabel} describedBy={errorId} />
            {!pending && (
              <button type="button" class="btn btn-plain" onClick={() => { setWantsCode(false); setEmpty(false); action.clear(); }}>
                {t(UI.cancel)}
              </button>
            )}
          </div>
        </form>
      )}
      <ErrorNote id={errorId} error={empty && wantsCode ? { message: t(TEXTS.needCode), hint: null, code: "empty" } : action.error} />
      {confirm && (
        <ConfirmDialog open={asking} title={confirm.title} confirmLabel={confirm.button} onCancel={() => setAsking(false)} onConfirm={() => { setAsking(false); void action.run(); }}>
          <p>{confirm.body}</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

export function RenewKey({ deviceId }: { deviceId: number }) {
  const [done, setDone] = useState(false);
  return (
    <div class="renew-key">
      <RekeyControl
        label={t(TEXTS.renew)}
        pendingLabel={t(TEXTS.renewing)}
        confirm={{ title: t(TEXTS.renewTitle), body: t(TEXTS.renewBody), button: t(TEXTS.renew) }}
        run={async (code, signal) => {
          setDone(false);
          await renewDeviceKey(deviceId, code, signal);
        }}
        onDone={() => setDone(true)}
      />
      {done && (
        <p role="status" class="notice">
          {t(TEXTS.renewed)}
        </p>
      )}
    </div>
  );
}

function recordName(r: FoundRecord): string {
  return t(TEXTS.foundRow, shown(r.name ?? r.slug ?? "?", 80), r.id);
}

// After an unlink (or a registration lost): the service's records that carry this computer's
// fingerprint, each one a way back to being that device.
export function FindRecord() {
  const [found, setFound] = useState<FoundRecord[] | null>(null);
  const find = useAction(async (signal) => setFound(await findRecords(signal)));
  const pending = find.state === "pending";
  const id = useId("find-record");
  return (
    <div class="find-record">
      <span class="action" data-state={find.state}>
        <button type="button" class="btn btn-plain" {...held(pending)} aria-describedby={`${id}-error`} onClick={(e) => pressWhileHeld(pending, e) || void find.run()}>
          {pending ? t(TEXTS.finding) : t(TEXTS.findRecord)}
        </button>
        {pending && (
          <button type="button" class="btn btn-plain btn-small" onClick={() => find.cancel()}>
            {t(UI.stopWaiting)}
          </button>
        )}
      </span>
      <ErrorNote id={`${id}-error`} error={find.error} />
      {found && found.length === 0 && (
        <p role="status" class="muted">
          {t(TEXTS.foundNone)}
        </p>
      )}
      {found && found.length > 0 && (
        <ul class="found-records" aria-label={t(TEXTS.foundList)}>
          {found.map((r) => (
            <li key={r.id} aria-label={recordName(r)}>
              <bdi>{recordName(r)}</bdi>
              <RekeyControl label={t(TEXTS.attach)} name={t(TEXTS.attachName, recordName(r))} pendingLabel={t(TEXTS.attaching)} run={(code, signal) => attachToRecord(r.id, code, signal)} />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
