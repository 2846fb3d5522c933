// Ids for elements that name or describe each other (aria-describedby, aria-labelledby, label for=).
import { useMemo } from "preact/hooks";

let next = 1;

export function useId(prefix: string): string {
  return useMemo(() => `${prefix}-${next++}`, [prefix]);
}
