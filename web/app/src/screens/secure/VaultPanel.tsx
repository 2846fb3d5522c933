// The vaults of the Secure Area: create one (its recovery key shown once), open it with its
// passphrase, add, show and delete its secrets, lock it, delete it.
import { useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ConfirmDialog } from "../../ui/ConfirmDialog";
import { ErrorNote } from "../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../ui/held";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { passwordProblem, vaultNameProblem, type SealedSecret, type VaultRecord } from "./model";
import { TEXTS } from "./texts";
import { addSecret, changeVaultPassphrase, createVault, lockVault, readSecret, removeSecret, removeVault, unlockVault, vaultsStore } from "./vaults";

function inputValue(e: Event): string {
  return (e.target as HTMLInputElement).value;
}

function NewVault() {
  const vaults = useStore(vaultsStore, (v) => v.vaults);
  const [name, setName] = useState("");
  const [pass, setPass] = useState("");
  const [again, setAgain] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [recovery, setRecovery] = useState<{ name: string; key: string } | null>(null);
  const id = useId("new-vault");
  const errorId = `${id}-error`;
  const action = useAction(async () => {
    const n = name.trim();
    const key = await createVault(n, pass);
    setRecovery({ name: n, key });
    setName("");
    setPass("");
    setAgain("");
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (action.state === "pending") return;
    const n = vaultNameProblem(vaults, name);
    const p = passwordProblem(pass, again);
    const why = n === "empty" ? TEXTS.needName : n === "taken" ? TEXTS.nameTaken : p === "empty" ? TEXTS.needPassword : p === "mismatch" ? TEXTS.mismatch : null;
    setProblem(why ? t(why) : null);
    if (!why) void action.run();
  };
  if (recovery) {
    return (
      <section class="card secure-recovery" aria-labelledby={`${id}-rec`}>
        <h3 id={`${id}-rec`}>
          <bdi>{t(TEXTS.vaultRecoveryTitle, shown(recovery.name, 60))}</bdi>
        </h3>
        <p>{t(TEXTS.vaultRecoveryIntro)}</p>
        <output class="recovery-key" role="status" aria-label={t(TEXTS.recoveryKey)}>
          {recovery.key}
        </output>
        <div class="row">
          <button type="button" class="btn btn-primary" onClick={() => setRecovery(null)}>
            {t(TEXTS.done)}
          </button>
        </div>
      </section>
    );
  }
  return (
    <form class="card new-vault" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h3 id={`${id}-title`}>{t(TEXTS.newVault)}</h3>
      <label for={`${id}-name`}>{t(TEXTS.vaultName)}</label>
      <input id={`${id}-name`} type="text" maxLength={200} value={name} aria-describedby={errorId} onInput={(e) => setName(inputValue(e))} />
      <label for={`${id}-pass`}>{t(TEXTS.passphrase)}</label>
      <input id={`${id}-pass`} type="password" autoComplete="new-password" value={pass} aria-describedby={errorId} onInput={(e) => setPass(inputValue(e))} />
      <label for={`${id}-again`}>{t(TEXTS.passphraseAgain)}</label>
      <input id={`${id}-again`} type="password" autoComplete="new-password" value={again} aria-describedby={errorId} onInput={(e) => setAgain(inputValue(e))} />
      <div class="row">
        <SubmitButton action={action} label={t(TEXTS.create)} pendingLabel={t(TEXTS.creating)} describedBy={errorId} />
      </div>
      <ErrorNote id={errorId} error={problem ? { message: problem, hint: null, code: "bad_vault" } : action.error} />
    </form>
  );
}

function SecretRow({ vault, secret }: { vault: string; secret: SealedSecret }) {
  const [value, setValue] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const label = shown(secret.label, 60);
  const reveal = useAction(async () => setValue(await readSecret(vault, secret.id)));
  const remove = useAction(() => removeSecret(vault, secret.id));
  return (
    <li class="secret" aria-label={t(TEXTS.secretRow, label)}>
      <bdi class="name">{shown(secret.label)}</bdi>
      {value !== null ? (
        <>
          <output class="secret-value" role="status" aria-label={label}>
            {value}
          </output>
          <button type="button" class="btn btn-plain" aria-label={t(TEXTS.hideName, label)} onClick={() => setValue(null)}>
            {t(TEXTS.hide)}
          </button>
        </>
      ) : (
        <ActionButton action={reveal} label={t(TEXTS.show)} name={t(TEXTS.showName, label)} />
      )}
      <span class="action">
        <button type="button" class="btn btn-danger" aria-label={t(TEXTS.removeSecretName, label)} {...held(remove.state === "pending")} onClick={(e) => pressWhileHeld(remove.state === "pending", e) || setAsking(true)}>
          {t(TEXTS.removeSecret)}
        </button>
        <ErrorNote id={`${vault}-${secret.id}-remove-err`} error={remove.error} />
      </span>
      <ConfirmDialog open={asking} title={t(TEXTS.removeSecretTitle, label)} confirmLabel={t(TEXTS.removeSecret)} danger onCancel={() => setAsking(false)} onConfirm={() => { setAsking(false); void remove.run(); }}>
        <p>{t(TEXTS.removeSecretBody)}</p>
      </ConfirmDialog>
    </li>
  );
}

function AddSecret({ vault }: { vault: string }) {
  const [label, setLabel] = useState("");
  const [value, setValue] = useState("");
  const [empty, setEmpty] = useState(false);
  const id = useId("add-secret");
  const errorId = `${id}-error`;
  const action = useAction(async () => {
    await addSecret(vault, label.trim(), value);
    setLabel("");
    setValue("");
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (action.state === "pending") return;
    const missing = !label.trim() || !value;
    setEmpty(missing);
    if (!missing) void action.run();
  };
  return (
    <form class="add-secret" aria-label={t(TEXTS.addSecret)} onSubmit={submit} noValidate>
      <div class="row">
        <label for={`${id}-label`}>{t(TEXTS.secretLabel)}</label>
        <input id={`${id}-label`} type="text" maxLength={200} value={label} aria-describedby={errorId} onInput={(e) => setLabel(inputValue(e))} />
        <label for={`${id}-value`}>{t(TEXTS.secretValue)}</label>
        <input id={`${id}-value`} type="password" autoComplete="off" value={value} aria-describedby={errorId} onInput={(e) => setValue(inputValue(e))} />
        <SubmitButton action={action} label={t(TEXTS.add)} pendingLabel={t(TEXTS.adding)} describedBy={errorId} />
      </div>
      <ErrorNote id={errorId} error={empty ? { message: t(TEXTS.needSecret), hint: null, code: "empty" } : action.error} />
    </form>
  );
}

function ChangePassphrase({ name, title }: { name: string; title: string }) {
  const [pass, setPass] = useState("");
  const [again, setAgain] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const label = shown(title, 60);
  const id = useId("vault-pass");
  const errorId = `${id}-error`;
  const action = useAction(async (signal) => {
    await changeVaultPassphrase(name, pass, signal);
    setPass("");
    setAgain("");
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (action.state === "pending") return;
    const p = passwordProblem(pass, again);
    const why = p === "empty" ? TEXTS.needPassword : p === "mismatch" ? TEXTS.mismatch : null;
    setProblem(why ? t(why) : null);
    if (!why) void action.run();
  };
  return (
    <form class="vault-pass" aria-label={t(TEXTS.changeVaultPassName, label)} onSubmit={submit} noValidate>
      <div class="row">
        <label for={`${id}-new`}>{t(TEXTS.newPassphrase)}</label>
        <input id={`${id}-new`} type="password" autoComplete="new-password" value={pass} aria-describedby={errorId} onInput={(e) => setPass(inputValue(e))} />
        <label for={`${id}-again`}>{t(TEXTS.newPassphraseAgain)}</label>
        <input id={`${id}-again`} type="password" autoComplete="new-password" value={again} aria-describedby={errorId} onInput={(e) => setAgain(inputValue(e))} />
        <SubmitButton action={action} label={t(TEXTS.changeVaultPass)} pendingLabel={t(TEXTS.answerInDialog)} describedBy={errorId} />
      </div>
      {action.state === "done" && <p role="status">{t(TEXTS.vaultPassChanged)}</p>}
      <ErrorNote id={errorId} error={problem ? { message: problem, hint: null, code: "bad_passphrase" } : action.error} />
    </form>
  );
}

function OpenVault({ name, title }: { name: string; title: string }) {
  const [pass, setPass] = useState("");
  const label = shown(title, 60);
  const id = useId("open-vault");
  const errorId = `${id}-error`;
  const action = useAction(async (signal) => {
    await unlockVault(name, pass, signal);
    setPass("");
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (action.state !== "pending") void action.run();
  };
  return (
    <form class="open-vault" aria-label={t(TEXTS.openVaultName, label)} onSubmit={submit} noValidate>
      <div class="row">
        <label class="visually-hidden" for={id}>
          {t(TEXTS.passphraseFor, label)}
        </label>
        <input id={id} type="password" autoComplete="current-password" placeholder={t(TEXTS.passphrase)} value={pass} aria-describedby={errorId} onInput={(e) => setPass(inputValue(e))} />
        <SubmitButton action={action} label={t(TEXTS.openVault)} pendingLabel={t(TEXTS.unlocking)} describedBy={errorId} />
      </div>
      <ErrorNote id={errorId} error={action.error} />
    </form>
  );
}

function VaultRow({ vault, open }: { vault: VaultRecord; open: boolean }) {
  const label = shown(vault.label, 60);
  const lock = useAction(() => lockVault(vault.name));
  const remove = useAction(() => removeVault(vault.name));
  const [asking, setAsking] = useState(false);
  const errorId = useId("vault-remove");
  return (
    <li class="card vault" data-state={open ? "open" : "locked"} aria-label={t(TEXTS.vaultRow, label)}>
      <div class="vault-head">
        <bdi class="name">{shown(vault.label)}</bdi>
        <span class={`state ${open ? "state-done" : ""}`}>{t(open ? TEXTS.vaultOpen : TEXTS.vaultLocked)}</span>
        <div class="row-actions">
          {open && <ActionButton action={lock} label={t(TEXTS.lockVault)} name={t(TEXTS.lockVaultName, label)} />}
          <button type="button" class="btn btn-danger" aria-label={t(TEXTS.removeVaultName, label)} onClick={() => setAsking(true)}>
            {t(TEXTS.removeVault)}
          </button>
          <ErrorNote id={errorId} error={remove.error} />
        </div>
      </div>
      {open ? (
        <>
          {vault.secrets.length === 0 ? (
            <p class="empty">{t(TEXTS.secretsEmpty)}</p>
          ) : (
            <ul class="secrets" aria-label={t(TEXTS.secretsList, label)}>
              {vault.secrets.map((s) => (
                <SecretRow key={s.id} vault={vault.name} secret={s} />
              ))}
            </ul>
          )}
          <AddSecret vault={vault.name} />
          <ChangePassphrase name={vault.name} title={vault.label} />
        </>
      ) : (
        <>
          <p class="muted">{t(TEXTS.lockedHint)}</p>
          <OpenVault name={vault.name} title={vault.label} />
        </>
      )}
      <ConfirmDialog open={asking} title={t(TEXTS.removeVaultTitle, label)} confirmLabel={t(TEXTS.removeVault)} danger onCancel={() => setAsking(false)} onConfirm={() => { setAsking(false); void remove.run(); }}>
        <p>{t(TEXTS.removeVaultBody, vault.secrets.length)}</p>
      </ConfirmDialog>
    </li>
  );
}

export function VaultPanel() {
  const view = useStore(vaultsStore, (v) => v);
  return (
    <section class="vaults" aria-labelledby="vaults-title">
      <h2 id="vaults-title">{t(TEXTS.vaultsTitle)}</h2>
      <ErrorNote id="vaults-load-err" error={view.error} />
      {view.vaults.length === 0 ? (
        <p class="empty">{t(TEXTS.vaultsEmpty)}</p>
      ) : (
        <ul class="vault-list" aria-label={t(TEXTS.vaultsList)}>
          {view.vaults.map((v) => (
            <VaultRow key={v.name} vault={v} open={view.open.has(v.name)} />
          ))}
        </ul>
      )}
      <NewVault />
    </section>
  );
}
