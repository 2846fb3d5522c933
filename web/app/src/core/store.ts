// A feature's state in one place: a value replaced whole by its reducer, and the components that read
// part of it. Each feature has a store of its own; events and command answers are dispatched into it.
import { useEffect, useRef, useState } from "preact/hooks";

export class Store<S> {
  private value: S;
  private readonly listeners = new Set<() => void>();

  constructor(initial: S) {
    this.value = initial;
  }

  get(): S {
    return this.value;
  }

  set(next: S | ((now: S) => S)): void {
    const value = typeof next === "function" ? (next as (now: S) => S)(this.value) : next;
    if (Object.is(value, this.value)) return;
    this.value = value;
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

// The part of a store a component shows; it renders again only when that part changed.
// The selector of the last render is used, so it may depend on the component's properties. A change
// between the render and the subscription (a command that answered meanwhile) is not missed: the
// subscription compares with what was drawn.
export function useStore<S, T>(store: Store<S>, select: (state: S) => T): T {
  const selector = useRef(select);
  selector.current = select;
  const value = select(store.get());
  const drawn = useRef(value);
  drawn.current = value;
  const [, setTick] = useState(0);
  useEffect(() => {
    const check = () => {
      if (!Object.is(selector.current(store.get()), drawn.current)) setTick((n) => n + 1);
    };
    check();
    return store.subscribe(check);
  }, [store]);
  return value;
}
