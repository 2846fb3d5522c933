// A control whose command is on its way stays enabled, so the keyboard focus stays on it (a disabled
// control drops the focus, and the next Tab starts again at the top of the window): it is marked
// unavailable and busy instead, and its click handler ignores a press meanwhile (`pressWhileHeld`).
export function held(busy: boolean) {
  return busy ? { "aria-disabled": true as const, "aria-busy": true as const } : {};
}

// For a click handler of a held control: a press while it waits does nothing (a checkbox keeps its
// state, a submit button sends no second submit). True when the press was stopped.
export function pressWhileHeld(busy: boolean, e: Event): boolean {
  if (busy) e.preventDefault();
  return busy;
}
