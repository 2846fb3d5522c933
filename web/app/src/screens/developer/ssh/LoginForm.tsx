// The sign-in form of an SSH server, for the terminal and the SFTP browser: server, port, user, and a
// password or a private key (a file's path, read by the back end, or its text). What was typed stays in
// the form after a failure; the recent connections below fill it in again (never with a secret).
import { useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ErrorNote } from "../../../ui/ErrorNote";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { SubmitButton } from "../../../ui/SubmitButton";
import { useAction } from "../../../ui/useAction";
import { titleOf, type Login } from "./model";
import { forgetLogin, recentStore, type Secrets } from "./ssh";
import { TEXTS } from "./texts";

export interface LoginFormProps {
  title: string;
  submitLabel: string;
  pendingLabel: string;
  // Connects with what the form holds; the form waits for it (and can stop waiting).
  onSubmit(login: Login, secret: Secrets, signal: AbortSignal): Promise<unknown>;
  // Called when the person stops waiting for the connect.
  onGiveUp?(): void;
}

type Bad = "host" | "user" | "port" | "key" | null;

export function LoginForm({ title, submitLabel, pendingLabel, onSubmit, onGiveUp }: LoginFormProps) {
  const [host, setHost] = useState("");
  const [port, setPort] = useState("22");
  const [username, setUsername] = useState("");
  const [auth, setAuth] = useState<Login["auth"]>("password");
  const [password, setPassword] = useState("");
  const [keyPath, setKeyPath] = useState("");
  const [keyText, setKeyText] = useState("");
  const [bad, setBad] = useState<Bad>(null);
  const recent = useStore(recentStore, (r) => r);
  const id = useId("login");
  const errorId = `${id}-error`;

  const connect = useAction(async (signal) => {
    let privateKey: string | null = null;
    if (auth === "key") {
      privateKey = keyText.trim() ? keyText : ((await call("ssh_read_key_file", { path: keyPath.trim() }, { signal })) as string);
    }
    const login: Login = { host: host.trim(), port: Number(port), username: username.trim(), auth };
    const answer = await onSubmit(login, { password: password === "" ? null : password, privateKey }, signal);
    // The secrets went with the connect: the form does not keep them.
    setPassword("");
    setKeyText("");
    return answer;
  });
  const stop = () => {
    connect.cancel();
    onGiveUp?.();
  };

  const check = (): Bad => {
    if (!host.trim()) return "host";
    const p = Number(port);
    if (!/^\d+$/.test(port.trim()) || !Number.isInteger(p) || p < 1 || p > 65535) return "port";
    if (!username.trim()) return "user";
    if (auth === "key" && !keyPath.trim() && !keyText.trim()) return "key";
    return null;
  };
  const submit = (e: Event) => {
    e.preventDefault();
    const problem = check();
    setBad(problem);
    if (!problem) void connect.run();
  };
  const badText: Record<Exclude<Bad, null>, string> = { host: t(TEXTS.needHost), user: t(TEXTS.needUser), port: t(TEXTS.badPort), key: t(TEXTS.needKey) };
  const use = (l: Login) => {
    setHost(l.host);
    setPort(String(l.port));
    setUsername(l.username);
    setAuth(l.auth);
    setBad(null);
  };
  const pickFolder = async () => {
    try {
      const folder = await call("fs_pick_download_dir", { persist: false, title: t(TEXTS.pickFolderTitle) });
      if (typeof folder === "string") setKeyPath(folder.replace(/\/+$/, "") + "/");
    } catch {
      // Closing the chooser or its failure leaves the path as it was.
    }
  };
  const pending = connect.state === "pending";

  return (
    <form class="card login-form" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h2 id={`${id}-title`}>{title}</h2>
      <div class="login-grid">
        <div>
          <label for={`${id}-host`}>{t(TEXTS.host)}</label>
          <input id={`${id}-host`} type="text" autocomplete="off" spellcheck={false} value={host} aria-invalid={bad === "host" ? "true" : undefined} aria-describedby={errorId} onInput={(e) => setHost((e.target as HTMLInputElement).value)} />
        </div>
        <div class="login-port">
          <label for={`${id}-port`}>{t(TEXTS.port)}</label>
          <input id={`${id}-port`} type="text" inputMode="numeric" value={port} aria-invalid={bad === "port" ? "true" : undefined} aria-describedby={errorId} onInput={(e) => setPort((e.target as HTMLInputElement).value)} />
        </div>
        <div>
          <label for={`${id}-user`}>{t(TEXTS.username)}</label>
          <input id={`${id}-user`} type="text" autocomplete="off" spellcheck={false} value={username} aria-invalid={bad === "user" ? "true" : undefined} aria-describedby={errorId} onInput={(e) => setUsername((e.target as HTMLInputElement).value)} />
        </div>
      </div>
      <fieldset>
        <legend>{t(TEXTS.auth)}</legend>
        <label class="check">
          <input type="radio" name={`${id}-auth`} checked={auth === "password"} onChange={() => setAuth("password")} />
          {t(TEXTS.byPassword)}
        </label>
        <label class="check">
          <input type="radio" name={`${id}-auth`} checked={auth === "key"} onChange={() => setAuth("key")} />
          {t(TEXTS.byKey)}
        </label>
      </fieldset>
      {auth === "key" && (
        <div class="key-fields">
          <label for={`${id}-keypath`}>{t(TEXTS.keyPath)}</label>
          <div class="row">
            <input id={`${id}-keypath`} type="text" spellcheck={false} value={keyPath} aria-invalid={bad === "key" ? "true" : undefined} aria-describedby={`${id}-keywhere ${errorId}`} onInput={(e) => setKeyPath((e.target as HTMLInputElement).value)} />
            <button type="button" class="btn btn-plain" onClick={() => void pickFolder()}>
              {t(TEXTS.pickFolder)}
            </button>
          </div>
          <p id={`${id}-keywhere`} class="why">
            {t(TEXTS.keyWhere)}
          </p>
          <label for={`${id}-keytext`}>{t(TEXTS.keyText)}</label>
          <textarea id={`${id}-keytext`} rows={3} spellcheck={false} value={keyText} onInput={(e) => setKeyText((e.target as HTMLTextAreaElement).value)} />
        </div>
      )}
      <label for={`${id}-password`}>{auth === "key" ? t(TEXTS.passphrase) : t(TEXTS.password)}</label>
      <input id={`${id}-password`} type="password" autocomplete="off" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
      <div class="row form-buttons">
        <SubmitButton action={{ ...connect, cancel: stop }} label={submitLabel} pendingLabel={pendingLabel} describedBy={errorId} />
      </div>
      <ErrorNote id={errorId} error={bad ? { message: badText[bad], hint: null, code: `bad_${bad}` } : pending ? null : connect.error} />
      {recent.length > 0 && (
        <section class="recent" aria-labelledby={`${id}-recent`}>
          <h3 id={`${id}-recent`}>{t(TEXTS.recent)}</h3>
          <ul class="plain-list" aria-label={t(TEXTS.recent)}>
            {recent.map((l) => {
              const name = shown(titleOf(l), 80);
              return (
                <li key={titleOf(l)} class="recent-row">
                  <button type="button" class="btn btn-plain recent-use" aria-label={t(TEXTS.useRecent, name)} onClick={() => use(l)}>
                    <bdi>{name}</bdi>
                  </button>
                  <button type="button" class="btn btn-plain btn-small" aria-label={t(TEXTS.forgetRecent, name)} onClick={() => forgetLogin(l)}>
                    {t(TEXTS.forget)}
                  </button>
                </li>
              );
            })}
          </ul>
          <p class="why">{t(TEXTS.recentNote)}</p>
        </section>
      )}
    </form>
  );
}
