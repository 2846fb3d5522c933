// The opened key's changes: a text key's value saved (its time to live kept), and any key's time to
// live set or taken away. Each change reads the key again, so what is shown is what the server holds.
import { useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { type Shown } from "../../../core/errors";
import { t } from "../../../core/i18n";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { ttlTyped } from "./model";
import { KEYS, TEXTS } from "./texts";

export interface EditedKey {
  readonly key: string;
  readonly keyType: string;
  readonly ttl: unknown;
  readonly text: string | null;
}

function Pending({ label, cancel }: { label: string; cancel: () => void }) {
  return (
    <>
      <span class="muted">{label}</span>
      <button type="button" class="btn btn-plain btn-small" onClick={cancel}>
        {t(TEXTS.cancel)}
      </button>
    </>
  );
}

export function KeyEdit({ sessionId, opened, onChanged }: { sessionId: string; opened: EditedKey; onChanged: (key: string) => Promise<void> }) {
  const base = useId("redis-edit");
  const f = (k: string) => `${base}-${k}`;
  const [text, setText] = useState(opened.text ?? "");
  const [ttl, setTtl] = useState("");
  const [wrong, setWrong] = useState<Shown | null>(null);
  const name = shown(opened.key, 200);
  const left = typeof opened.ttl === "number" && opened.ttl > 0 ? opened.ttl : null;

  const save = useAction(async (signal) => {
    await call("redis_set", { sessionId, key: opened.key, value: text, ...(left !== null ? { ttl: left } : {}) }, { signal });
    await onChanged(opened.key);
    return "saved";
  });
  const expire = useAction(async (signal, persist: boolean) => {
    const typed = persist ? ({ ok: true, seconds: 0 } as const) : ttlTyped(ttl);
    if (!typed.ok || (!persist && typed.seconds === null)) return setWrong({ message: t(KEYS.badTtl), hint: null, code: "ttl" }), null;
    setWrong(null);
    await call("redis_expire", { sessionId, key: opened.key, ttl: typed.seconds ?? 0 }, { signal });
    setTtl("");
    await onChanged(opened.key);
    return persist ? "persisted" : "set";
  });

  return (
    <div class="redis-edit">
      {opened.keyType === "string" && (
        <form
          aria-label={t(KEYS.editValue, name)}
          onSubmit={(e) => {
            e.preventDefault();
            if (save.state !== "pending") void save.run();
          }}
        >
          <label for={f("text")}>{t(KEYS.editValue, name)}</label>
          <textarea id={f("text")} rows={3} value={text} spellcheck={false} dir="auto" onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
          <div class="row">
            <button type="submit" class="btn" {...held(save.state === "pending")} aria-describedby={f("save-err")} onClick={(e) => pressWhileHeld(save.state === "pending", e)}>
              {t(KEYS.save)}
            </button>
            {save.state === "pending" && <Pending label={t(KEYS.saving)} cancel={() => save.cancel()} />}
          </div>
          <ErrorNote id={f("save-err")} error={save.error} />
          {save.state === "done" && save.result === "saved" && <p role="status">{t(KEYS.saved)}</p>}
        </form>
      )}
      <form
        class="row redis-ttl"
        aria-label={t(KEYS.setTtl, name)}
        onSubmit={(e) => {
          e.preventDefault();
          if (expire.state !== "pending") void expire.run(false);
        }}
      >
        <label for={f("ttl")}>{t(KEYS.setTtl, name)}</label>
        <input id={f("ttl")} type="text" value={ttl} spellcheck={false} autocomplete="off" inputMode="numeric" aria-describedby={`${f("hint")} ${f("ttl-err")}`}
          onInput={(e) => setTtl((e.target as HTMLInputElement).value)} />
        <button type="submit" class="btn" {...held(expire.state === "pending")} onClick={(e) => pressWhileHeld(expire.state === "pending", e)}>
          {t(KEYS.applyTtl)}
        </button>
        {left !== null && (
          <button type="button" class="btn btn-plain" {...held(expire.state === "pending")} onClick={(e) => pressWhileHeld(expire.state === "pending", e) || void expire.run(true)}>
            {t(KEYS.persist)}
          </button>
        )}
        {expire.state === "pending" && <Pending label={t(KEYS.saving)} cancel={() => expire.cancel()} />}
      </form>
      <p id={f("hint")} class="muted">{t(KEYS.ttlUnits)}</p>
      <ErrorNote id={f("ttl-err")} error={wrong ?? expire.error} />
      {expire.state === "done" && expire.result === "set" && <p role="status">{t(KEYS.ttlSet)}</p>}
      {expire.state === "done" && expire.result === "persisted" && <p role="status">{t(KEYS.persisted)}</p>}
    </div>
  );
}
