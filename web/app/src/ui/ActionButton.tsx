// A button that runs a command: while it waits it says so and offers to stop waiting; a failure is shown
// right beside it with the system's message. Disabled buttons say why. While it waits it is only marked
// unavailable, not disabled: a disabled button loses the keyboard focus, and the person pressing it would
// be sent back to the top of the window.
import type { ComponentChildren } from "preact";
import { t } from "../core/i18n";
import { ErrorNote } from "./ErrorNote";
import { useId } from "./ids";
import type { Action } from "./useAction";
import { TEXTS } from "./texts";

export interface ActionButtonProps {
  action: Action<[]>;
  label: string;
  // The accessible name where the visible label alone would not say which item it acts on.
  name?: string;
  pendingLabel?: string;
  // Why the button cannot be used now; shown beside it and named as its description.
  disabledWhy?: string | null;
  kind?: "primary" | "danger" | "plain";
  children?: ComponentChildren;
}

export function ActionButton({ action, label, name, pendingLabel, disabledWhy, kind = "plain", children }: ActionButtonProps) {
  const errorId = useId("err");
  const whyId = useId("why");
  const pending = action.state === "pending";
  const described = [action.error ? errorId : null, disabledWhy ? whyId : null].filter(Boolean).join(" ") || undefined;
  return (
    <span class="action" data-state={action.state}>
      <button
        type="button"
        class={`btn btn-${kind}`}
        disabled={!!disabledWhy}
        aria-disabled={pending ? "true" : undefined}
        aria-busy={pending ? "true" : undefined}
        aria-label={name}
        aria-describedby={described}
        onClick={() => {
          if (!pending) void action.run();
        }}
      >
        {children}
        {pending ? pendingLabel ?? label : label}
      </button>
      {pending && (
        <button type="button" class="btn btn-plain btn-small" onClick={() => action.cancel()}>
          {t(TEXTS.stopWaiting)}
        </button>
      )}
      {disabledWhy && (
        <span id={whyId} class="why">
          {disabledWhy}
        </span>
      )}
      <ErrorNote id={errorId} error={action.error} />
    </span>
  );
}
