// An on/off switch whose change runs a command: while the command waits the switch says so (and the
// person can stop waiting), a failure shows beside it with the system's message, and the switch shows
// what the system holds, never what was only asked for. Disabled switches say why.
import { t } from "../core/i18n";
import { ErrorNote } from "./ErrorNote";
import { useId } from "./ids";
import { TEXTS } from "./texts";
import type { Action } from "./useAction";

export interface ActionSwitchProps {
  action: Action<[boolean]>;
  on: boolean;
  label: string;
  // Shown while the command waits (for example for an answer in a system dialog).
  pendingNote?: string;
  disabledWhy?: string | null;
}

export function ActionSwitch({ action, on, label, pendingNote, disabledWhy }: ActionSwitchProps) {
  const errorId = useId("err");
  const whyId = useId("why");
  const pending = action.state === "pending";
  const described = [action.error ? errorId : null, disabledWhy ? whyId : null].filter(Boolean).join(" ") || undefined;
  return (
    <div class="switch" data-state={action.state}>
      <label class="check">
        <input
          type="checkbox"
          role="switch"
          checked={on}
          disabled={!!disabledWhy}
          aria-disabled={pending ? "true" : undefined}
          aria-busy={pending ? "true" : undefined}
          aria-describedby={described}
          onClick={(e) => {
            // Waiting, the switch keeps the focus but takes no second turn.
            if (pending) e.preventDefault();
          }}
          onChange={(e) => {
            const want = (e.target as HTMLInputElement).checked;
            // The box shows the held state until the command answers.
            (e.target as HTMLInputElement).checked = on;
            void action.run(want);
          }}
        />
        {label}
      </label>
      {pending && (
        <span class="action">
          {pendingNote && (
            <span class="why" role="status">
              {pendingNote}
            </span>
          )}
          <button type="button" class="btn btn-plain btn-small" onClick={() => action.cancel()}>
            {t(TEXTS.stopWaiting)}
          </button>
        </span>
      )}
      {disabledWhy && (
        <span id={whyId} class="why">
          {disabledWhy}
        </span>
      )}
      <ErrorNote id={errorId} error={action.error} />
    </div>
  );
}
