// How many extensions may run in the background at once. The back end starts every run at its default;
// the person's choice is kept by the page and applied again at each start.
import { useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { t } from "../../core/i18n";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { BG_MAX_DEFAULT, bgMaxOf } from "./model";
import { TEXTS } from "./texts";

export const BG_MAX_KEY = "velorn.extBgMax";

function savedBgMax(): number | null {
  try {
    return bgMaxOf(localStorage.getItem(BG_MAX_KEY) ?? "");
  } catch {
    return null;
  }
}

// At start: the limit the person chose before, if any.
export function applySavedBgMax(): void {
  const max = savedBgMax();
  if (max !== null) void call("ext_set_bg_max", { max }).catch(() => undefined);
}

export function ExtBackgrounds() {
  const id = useId("set-bg");
  const [now, setNow] = useState(savedBgMax() ?? BG_MAX_DEFAULT);
  const [text, setText] = useState(String(now));
  const [bad, setBad] = useState(false);
  const apply = useAction(async () => {
    const max = bgMaxOf(text);
    if (max === null) return;
    await call("ext_set_bg_max", { max });
    localStorage.setItem(BG_MAX_KEY, String(max));
    setNow(max);
  });
  const submit = (e: Event) => {
    e.preventDefault();
    if (apply.state === "pending") return;
    const ok = bgMaxOf(text) !== null;
    setBad(!ok);
    if (ok) void apply.run();
  };
  return (
    <form class="card" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h2 id={`${id}-title`}>{t(TEXTS.bgTitle)}</h2>
      <p class="muted">{t(TEXTS.bgAbout)}</p>
      <label for={`${id}-max`}>{t(TEXTS.bgMax)}</label>
      <div class="row">
        <input
          id={`${id}-max`}
          type="text"
          inputMode="numeric"
          size={4}
          value={text}
          aria-invalid={bad ? "true" : undefined}
          aria-describedby={`${id}-error`}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
        />
        <SubmitButton action={apply} label={t(TEXTS.bgApply)} pendingLabel={t(TEXTS.bgApplying)} describedBy={`${id}-error`} />
      </div>
      <p role="status">{t(TEXTS.bgNow, now)}</p>
      <ErrorNote id={`${id}-error`} error={bad ? { message: t(TEXTS.bgBad), hint: null, code: "bad_number" } : apply.error} />
    </form>
  );
}
