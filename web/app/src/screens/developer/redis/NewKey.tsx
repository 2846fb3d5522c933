// A new text key written through the key browser: its name, value and an optional time to live. A name
// already on the server is refused rather than overwritten: the person opens that key to change it.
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

export function NewKey({ sessionId, onAdded }: { sessionId: string; onAdded: (key: string) => void }) {
  const base = useId("redis-new");
  const f = (k: string) => `${base}-${k}`;
  const [name, setName] = useState("");
  const [value, setValue] = useState("");
  const [ttl, setTtl] = useState("");
  const [wrong, setWrong] = useState<Shown | null>(null);

  const add = useAction(async (signal) => {
    const typed = ttlTyped(ttl);
    if (name === "") return setWrong({ message: t(KEYS.needName), hint: null, code: "missing" }), null;
    if (!typed.ok) return setWrong({ message: t(KEYS.badTtl), hint: null, code: "ttl" }), null;
    setWrong(null);
    const there = await call("redis_command", { sessionId, args: ["EXISTS", name] }, { signal });
    if (there !== 0) return setWrong({ message: t(KEYS.exists, shown(name, 200)), hint: null, code: "exists" }), null;
    await call("redis_set", { sessionId, key: name, value, ...(typed.seconds !== null ? { ttl: typed.seconds } : {}) }, { signal });
    const added = name;
    setName("");
    setValue("");
    setTtl("");
    onAdded(added);
    return added;
  });
  const pending = add.state === "pending";

  return (
    <form
      class="redis-new"
      aria-labelledby={f("title")}
      onSubmit={(e) => {
        e.preventDefault();
        if (!pending) void add.run();
      }}
    >
      <h3 id={f("title")}>{t(KEYS.newKey)}</h3>
      <div class="redis-new-fields">
        <span>
          <label for={f("name")}>{t(KEYS.newName)}</label>
          <input id={f("name")} type="text" value={name} spellcheck={false} autocomplete="off" dir="auto" onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </span>
        <span>
          <label for={f("ttl")}>{t(KEYS.newTtl)}</label>
          <input id={f("ttl")} type="text" value={ttl} spellcheck={false} autocomplete="off" inputMode="numeric" aria-describedby={f("hint")}
            onInput={(e) => setTtl((e.target as HTMLInputElement).value)} />
        </span>
        <span class="wide">
          <label for={f("value")}>{t(KEYS.newValue)}</label>
          <textarea id={f("value")} rows={2} value={value} spellcheck={false} dir="auto" onInput={(e) => setValue((e.target as HTMLTextAreaElement).value)} />
        </span>
      </div>
      <p id={f("hint")} class="muted">{t(KEYS.ttlHint)}</p>
      <div class="row">
        <button type="submit" class="btn btn-primary" {...held(pending)} aria-describedby={f("err")} onClick={(e) => pressWhileHeld(pending, e)}>
          {pending ? t(KEYS.adding) : t(KEYS.add)}
        </button>
        {pending && (
          <button type="button" class="btn btn-plain btn-small" onClick={() => add.cancel()}>
            {t(TEXTS.cancel)}
          </button>
        )}
      </div>
      <ErrorNote id={f("err")} error={wrong ?? add.error} />
      {add.state === "done" && typeof add.result === "string" && <p role="status">{t(KEYS.added, shown(add.result, 200))}</p>}
    </form>
  );
}
