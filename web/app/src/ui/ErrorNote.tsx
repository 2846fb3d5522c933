// A failure beside the control that caused it: the system's message, then what to do where it is known.
import type { Shown } from "../core/errors";

export function ErrorNote({ id, error }: { id: string; error: Shown | null }) {
  if (!error) return <p id={id} class="error-note" hidden />;
  return (
    <p id={id} class="error-note" role="alert" data-code={error.code ?? undefined}>
      <span class="error-message">{error.message}</span>
      {/* A space between them, so that the two read as two sentences and not as one run-together word. */}
      {error.hint && " "}
      {error.hint && <span class="error-hint">{error.hint}</span>}
      {error.raw && " "}
      {error.raw && <span class="error-code">({error.raw})</span>}
    </p>
  );
}
