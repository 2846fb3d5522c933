// A long list that keeps only the rows in view (and a few around them) in the page: fixed row height, rows
// drawn by the caller. Ten thousand rows cost what forty do. Arrow keys, Home and End move through it
// from its container, which takes focus.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect } from "@tanstack/virtual-core";

export interface VirtualListProps<T> {
  items: readonly T[];
  rowHeight: number;
  label: string;
  keyOf(item: T): string;
  row(item: T, index: number): ComponentChildren;
  height?: number;
}

export function VirtualList<T>({ items, rowHeight, label, keyOf, row, height = 360 }: VirtualListProps<T>) {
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
          <div key={vi.key} role="listitem" class="vlist-row" aria-posinset={vi.index + 1} aria-setsize={items.length} style={{ transform: `translateY(${vi.start}px)`, height: `${rowHeight}px` }}>
            {row(items[vi.index], vi.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
