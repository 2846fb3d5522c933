// A name asked for in a modal dialog (a new folder, a new name): the step runs as the form is sent, its
// failure shows beside the field with what was typed kept, and the dialog closes once it succeeded.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../../core/i18n";
import { ErrorNote } from "../../../ui/ErrorNote";
import { useId } from "../../../ui/ids";
import { SubmitButton } from "../../../ui/SubmitButton";
import { TEXTS } from "../../../ui/texts";
import { useAction } from "../../../ui/useAction";

export interface PromptProps {
  open: boolean;
  title: string;
  label: string;
  initial: string;
  submitLabel: string;
  pendingLabel: string;
  // Why what was typed cannot be used, or null.
  check?(value: string): string | null;
  onSubmit(value: string, signal: AbortSignal): Promise<unknown>;
  onClose(): void;
}

export function PromptDialog({ open, title, label, initial, submitLabel, pendingLabel, check, onSubmit, onClose }: PromptProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const id = useId("prompt");
  const [value, setValue] = useState(initial);
  const [bad, setBad] = useState<string | null>(null);
  const action = useAction(async (signal) => {
    await onSubmit(value, signal);
    onClose();
  });
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      setValue(initial);
      setBad(null);
      action.clear();
      dialog.showModal();
      requestAnimationFrame(() => input.current?.select());
    }
    if (!open && dialog.open) dialog.close();
  }, [open]);
  const submit = (e: Event) => {
    e.preventDefault();
    const why = check ? check(value) : null;
    setBad(why);
    if (!why) void action.run();
  };
  return (
    <dialog ref={ref} class="confirm" aria-labelledby={`${id}-title`} onCancel={(e) => { e.preventDefault(); onClose(); }}>
      <form onSubmit={submit} noValidate>
        <h2 id={`${id}-title`}>{title}</h2>
        <label for={`${id}-input`}>{label}</label>
        <input ref={input} id={`${id}-input`} type="text" spellcheck={false} value={value} aria-invalid={bad ? "true" : undefined} aria-describedby={`${id}-error`} onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
        <ErrorNote id={`${id}-error`} error={bad ? { message: bad, hint: null, code: "bad_name" } : action.error} />
        <div class="confirm-buttons">
          <button type="button" class="btn btn-plain" onClick={onClose}>
            {t(TEXTS.cancel)}
          </button>
          <SubmitButton action={action} label={submitLabel} pendingLabel={pendingLabel} />
        </div>
      </form>
    </dialog>
  );
}
