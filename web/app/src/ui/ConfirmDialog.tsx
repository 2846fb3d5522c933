// A question before a destructive step: what will be lost, then the step named on its button. A modal
// dialog of the engine's own, so focus stays inside it and Escape cancels.
import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { t } from "../core/i18n";
import { useId } from "./ids";
import { TEXTS } from "./texts";

export interface ConfirmProps {
  open: boolean;
  title: string;
  confirmLabel: string;
  danger?: boolean;
  onConfirm(): void;
  onCancel(): void;
  children?: ComponentChildren;
}

export function ConfirmDialog({ open, title, confirmLabel, danger, onConfirm, onCancel, children }: ConfirmProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId("dlg");
  // The control that opened the question takes the focus back when it closes, where it is still there.
  const opener = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) {
      opener.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
      dialog.showModal();
    }
    if (!open && dialog.open) {
      dialog.close();
      const back = opener.current;
      opener.current = null;
      const lost = !document.activeElement || document.activeElement === document.body || dialog.contains(document.activeElement);
      if (back && back.isConnected && lost) back.focus();
    }
  }, [open]);
  return (
    <dialog ref={ref} class="confirm" aria-labelledby={titleId} onCancel={(e) => { e.preventDefault(); onCancel(); }}>
      <h2 id={titleId}>{title}</h2>
      <div class="confirm-body">{children}</div>
      <div class="confirm-buttons">
        <button type="button" class="btn btn-plain" onClick={onCancel}>
          {t(TEXTS.cancel)}
        </button>
        <button type="button" class={`btn ${danger ? "btn-danger" : "btn-primary"}`} onClick={onConfirm}>
          {confirmLabel}
        </button>
      </div>
    </dialog>
  );
}
