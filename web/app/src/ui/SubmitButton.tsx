// A form's submit button for the command the form runs: while it waits it says so, and the person can
// stop waiting. The form's own handler starts the action (after checking what was typed). While it waits
// the button keeps the focus it had (marked unavailable rather than disabled, which would drop it).
import { t } from "../core/i18n";
import { TEXTS } from "./texts";
import type { Action } from "./useAction";

export function SubmitButton({ action, label, pendingLabel, describedBy }: { action: Action<[]>; label: string; pendingLabel: string; describedBy?: string }) {
  const pending = action.state === "pending";
  return (
    <>
      <button
        type="submit"
        class="btn btn-primary"
        aria-disabled={pending ? "true" : undefined}
        aria-busy={pending ? "true" : undefined}
        aria-describedby={describedBy}
        onClick={(e) => {
          // Enter in one of the form's fields comes here too: a second submit waits for the first.
          if (pending) e.preventDefault();
        }}
      >
        {pending ? pendingLabel : label}
      </button>
      {pending && (
        <button type="button" class="btn btn-plain btn-small" onClick={() => action.cancel()}>
          {t(TEXTS.stopWaiting)}
        </button>
      )}
    </>
  );
}
