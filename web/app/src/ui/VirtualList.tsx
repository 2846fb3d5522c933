// A long list that keeps only the rows in view (and a few around them) in the page: fixed row height, rows
// drawn by the caller. Ten thousand rows cost what forty do. Arrow keys, Home and End move through it
// from its container, which takes focus; Tab from there goes to the rows in view.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect } from "@tanstack/virtual-core";

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export interface VirtualListProps<T> {
  items: readonly T[];
  rowHeight: number;
  label: string;
  keyOf(item: T): string;
  row(item: T, index: number): ComponentChildren;
  // Each row's accessible name, where its text alone would not say which item it is.
  nameOf?(item: T): string;
  height?: number;
}

export function VirtualList<T>({ items, rowHeight, label, keyOf, row, nameOf, height = 360 }: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const virtualizer = useRef<Virtualizer<HTMLDivElement, HTMLDivElement> | null>(null);
  if (!virtualizer.current) {
    virtualizer.current = new Virtualizer<HTMLDivElement, HTMLDivElement>({
      count: items.length,
      getScrollElement: () => scroller.current,
      estimateSize: () => rowHeight,
      overscan: 8,
      scrollToFn: elementScroll,
      observeElementRect,
      observeElementOffset,
      onChange: () => redraw(0),
      initialRect: { width: 0, height },
    });
  }
  const v = virtualizer.current;
  v.setOptions({ ...v.options, count: items.length, estimateSize: () => rowHeight, getItemKey: (i) => keyOf(items[i]) });
  useLayoutEffect(() => v._didMount(), [v]);
  useLayoutEffect(() => v._willUpdate());
  useEffect(() => redraw(0), [items.length]);

  const onKey = (e: KeyboardEvent) => {
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight ?? height) / rowHeight));
    const el = scroller.current;
    if (!el) return;
    // Tab from the list itself goes to the first control of the rows in view, not to one of the rows
    // kept above them (which would scroll the list back up under the person's eyes).
    if (e.key === "Tab" && !e.shiftKey && e.target === el) {
      const first = Math.floor(el.scrollTop / rowHeight) + 1;
      const rows = [...el.querySelectorAll<HTMLElement>(".vlist-row")]
        .map((r) => ({ r, at: Number(r.getAttribute("aria-posinset")) }))
        .filter((x) => x.at >= first)
        .sort((a, b) => a.at - b.at);
      for (const { r } of rows) {
        const control = r.querySelector<HTMLElement>(FOCUSABLE);
        if (control) {
          e.preventDefault();
          control.focus();
          return;
        }
      }
      return;
    }
    const top = Math.floor(el.scrollTop / rowHeight);
    const to: Record<string, number> = { ArrowDown: top + 1, ArrowUp: top - 1, PageDown: top + page, PageUp: top - page, Home: 0, End: items.length - 1 };
    if (!(e.key in to)) return;
    e.preventDefault();
    v.scrollToIndex(Math.max(0, Math.min(items.length - 1, to[e.key])), { align: e.key === "End" ? "end" : "start" });
  };

  return (
    <div ref={scroller} class="vlist" tabIndex={0} role="list" aria-label={label} aria-rowcount={items.length} style={{ height: `${height}px` }} onKeyDown={onKey}>
      <div class="vlist-space" style={{ height: `${v.getTotalSize()}px` }}>
        {v.getVirtualItems().map((vi) => (
          <div key={vi.key} role="listitem" class="vlist-row" aria-label={nameOf?.(items[vi.index])} aria-posinset={vi.index + 1} aria-setsize={items.length} style={{ transform: `translateY(${vi.start}px)`, height: `${rowHeight}px` }}>
            {row(items[vi.index], vi.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
