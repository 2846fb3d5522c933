// Lists that others fill (a service's records, a program's request) are drawn a few hundred items at a
// time, whatever they hold: the page stays quick, a line says how many are left out, and the screen's
// filter reaches any of them.
export const LIST_SHOWN = 200;

export function firstShown<T>(items: readonly T[], max = LIST_SHOWN): { shown: readonly T[]; hidden: number } {
  return items.length <= max ? { shown: items, hidden: 0 } : { shown: items.slice(0, max), hidden: items.length - max };
}

// How much of a text a filter reads: a name of megabytes is looked through only as far as a person
// could have read it.
const SEARCHED = 4096;

function lowered(texts: readonly (string | null | undefined)[]): string {
  return texts
    .filter((s): s is string => typeof s === "string")
    .map((s) => s.slice(0, SEARCHED).toLocaleLowerCase())
    .join("\n");
}

// Whether one of an item's texts holds what the person typed, case aside; an empty query holds all.
// A long list is filtered again at every key the person types: each item's texts are lowered once and
// kept beside it for as long as the item lives.
// The query is lowered once per list too (the engine's locale-aware lowering costs microseconds).
const keys = new WeakMap<object, string>();
let lastQuery = "";
let lastLowered = "";

export function itemMatches<T extends object>(item: T, query: string, textsOf: (item: T) => readonly (string | null | undefined)[]): boolean {
  if (query !== lastQuery) {
    lastQuery = query;
    lastLowered = query.trim().toLocaleLowerCase();
  }
  const q = lastLowered;
  if (!q) return true;
  let key = keys.get(item);
  if (key === undefined) {
    key = lowered(textsOf(item));
    keys.set(item, key);
  }
  return key.includes(q);
}
