import assert from "node:assert/strict";
import { test } from "node:test";
import { Store } from "../src/core/store";

test("a store tells its listeners of a new value once, and of none when the value is the same", () => {
  const s = new Store({ n: 1 });
  const seen: number[] = [];
  const stop = s.subscribe(() => seen.push(s.get().n));
  s.set((v) => ({ n: v.n + 1 }));
  const same = s.get();
  s.set(same);
  s.set({ n: 5 });
  stop();
  s.set({ n: 6 });
  assert.deepEqual(seen, [2, 5]);
  assert.equal(s.get().n, 6);
});
