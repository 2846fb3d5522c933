// The life of one control's command: idle, pending (with a way to stop waiting), failed with the system's
// message, or done. A control keeps its own error until it runs again, so the error stays beside it.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { shownError, type Shown } from "../core/errors";

export type ActionState = "idle" | "pending" | "failed" | "done";

export interface Action<A extends unknown[]> {
  readonly state: ActionState;
  readonly error: Shown | null;
  readonly result: unknown;
  run(...args: A): Promise<void>;
  // Stops waiting for the answer (the command may go on); the control is free again.
  cancel(): void;
  clear(): void;
}

export function useAction<A extends unknown[]>(work: (signal: AbortSignal, ...args: A) => Promise<unknown>): Action<A> {
  const [state, setState] = useState<ActionState>("idle");
  const [error, setError] = useState<Shown | null>(null);
  const [result, setResult] = useState<unknown>(undefined);
  const current = useRef<AbortController | null>(null);
  const mounted = useRef(true);
  const latest = useRef(work);
  latest.current = work;
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      current.current?.abort();
    };
  }, []);

  const run = useCallback(async (...args: A) => {
    current.current?.abort();
    const controller = new AbortController();
    current.current = controller;
    setState("pending");
    setError(null);
    try {
      const value = await latest.current(controller.signal, ...args);
      if (!mounted.current || current.current !== controller) return;
      setResult(value);
      setState("done");
    } catch (e) {
      if (!mounted.current || current.current !== controller) return;
      setError(shownError(e));
      setState("failed");
    } finally {
      if (current.current === controller) current.current = null;
    }
  }, []);

  const cancel = useCallback(() => {
    current.current?.abort();
  }, []);
  const clear = useCallback(() => {
    setError(null);
    setState("idle");
  }, []);
  return { state, error, result, run, cancel, clear };
}
