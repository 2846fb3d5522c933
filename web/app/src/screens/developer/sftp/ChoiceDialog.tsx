// A question with more than two answers (a name taken: overwrite, skip or rename), each answer a button,
// and an option that applies the answer to what follows. A modal dialog of the engine's own, so focus
// stays inside it; Escape is the cancel answer.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../../core/i18n";
import { useId } from "../../../ui/ids";
import { TEXTS } from "../../../ui/texts";

export interface Choice<T extends string> {
  readonly value: T;
  readonly label: string;
  // Why the answer is not offered here; the button stays, disabled, saying so.
  readonly disabledWhy?: string | null;
}

export interface ChoiceProps<T extends string> {
  open: boolean;
  title: string;
  choices: readonly Choice<T>[];
  // The label of the "apply to the rest" option; none hides it.
  allLabel?: string;
  onChoose(value: T, all: boolean): void;
  onCancel(): void;
  children?: ComponentChildren;
}

export function ChoiceDialog<T extends string>({ open, title, choices, allLabel, onChoose, onCancel, children }: ChoiceProps<T>) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId("choice");
  const [all, setAll] = useState(false);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      setAll(false);
      dialog.showModal();
    }
    if (!open && dialog.open) dialog.close();
  }, [open]);
  return (
    <dialog ref={ref} class="confirm" aria-labelledby={titleId} onCancel={(e) => { e.preventDefault(); onCancel(); }}>
      <h2 id={titleId}>{title}</h2>
      <div class="confirm-body">{children}</div>
      {allLabel && (
        <label class="check">
          <input type="checkbox" checked={all} onChange={(e) => setAll((e.target as HTMLInputElement).checked)} />
          {allLabel}
        </label>
      )}
      <div class="confirm-buttons">
        <button type="button" class="btn btn-plain" onClick={onCancel}>
          {t(TEXTS.cancel)}
        </button>
        {choices.map((c) => (
          <span key={c.value} class="choice">
            <button type="button" class="btn btn-primary" disabled={!!c.disabledWhy} title={c.disabledWhy ?? undefined} onClick={() => onChoose(c.value, all)}>
              {c.label}
            </button>
            {c.disabledWhy && <span class="why">{c.disabledWhy}</span>}
          </span>
        ))}
      </div>
    </dialog>
  );
}
