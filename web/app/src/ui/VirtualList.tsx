// A long list that keeps only the rows in view (and a few around them) in the page: fixed row height, or
// with `fitRows` each row as tall as what it holds; rows drawn by the caller. Ten thousand rows cost what
// forty do. Arrow keys, Home and End move through it from its container, which takes focus; Tab from
// there goes to the rows in view.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect } from "@tanstack/virtual-core";

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export interface VirtualListProps<T> {
  items: readonly T[];
  // Every row's height; with `fitRows`, the guess at a row's height before it is drawn.
  rowHeight: number;
  label: string;
  keyOf(item: T): string;
  row(item: T, index: number): ComponentChildren;
  // Each row's accessible name, where its text alone would not say which item it is.
  nameOf?(item: T): string;
  // The list's height; with `fitRows`, the most it takes (a few short rows take only their own height).
  height?: number;
  // Rows whose content may wrap (a long path, long names on their buttons, a larger text): each row is
  // measured as it is drawn and again whenever its size changes, so none is cut at a fixed height.
  fitRows?: boolean;
}

export function VirtualList<T>({ items, rowHeight, label, keyOf, row, nameOf, height = 360, fitRows = false }: VirtualListProps<T>) {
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
      // A row whose size changed is measured again at the next frame, not inside the engine's resize
      // notice: the list's own height follows its rows, and changing it there is a resize loop.
      useAnimationFrameWithResizeObserver: fitRows,
    });
  }
  const v = virtualizer.current;
  v.setOptions({ ...v.options, count: items.length, estimateSize: () => rowHeight, getItemKey: (i) => keyOf(items[i]) });
  useLayoutEffect(() => v._didMount(), [v]);
  useLayoutEffect(() => v._willUpdate());
  // Rows just drawn are measured before the frame is painted, so a row is never shown at the guess; those
  // that left the page are no longer watched.
  const space = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (!fitRows || !space.current) return;
    v.measureElement(null);
    for (const el of space.current.children) v.measureElement(el as HTMLDivElement);
  });
  useEffect(() => redraw(0), [items.length]);
  // After End the list stays at its end while the rows there are measured: a row measured after the
  // scroll to it (or growing as it is drawn) moves the end further down, which left the last row cut.
  // Until the person scrolls, presses another key, or the rows change.
  const atEnd = useRef(false);
  useEffect(() => {
    atEnd.current = false;
  }, [items.length]);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!atEnd.current || !el) return;
    const end = el.scrollHeight - el.clientHeight;
    if (el.scrollTop < end - 0.5) el.scrollTop = end;
  });
  const letGo = () => {
    atEnd.current = false;
  };

  const onKey = (e: KeyboardEvent) => {
    const page = Math.max(1, Math.floor((scroller.current?.clientHeight ?? height) / rowHeight));
    const el = scroller.current;
    if (!el) return;
    // Tab from the list itself goes to the first control of the rows in view, not to one of the rows
    // kept above them (which would scroll the list back up under the person's eyes).
    if (e.key === "Tab" && !e.shiftKey && e.target === el) {
      const first = (v.getVirtualItemForOffset(el.scrollTop)?.index ?? 0) + 1;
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
    const top = v.getVirtualItemForOffset(el.scrollTop)?.index ?? 0;
    const to: Record<string, number> = { ArrowDown: top + 1, ArrowUp: top - 1, PageDown: top + page, PageUp: top - page, Home: 0, End: items.length - 1 };
    atEnd.current = e.key === "End";
    if (!(e.key in to)) return;
    e.preventDefault();
    v.scrollToIndex(Math.max(0, Math.min(items.length - 1, to[e.key])), { align: e.key === "End" ? "end" : "start" });
  };

  const total = v.getTotalSize();
  // A list of rows that fit takes its rows' height up to `height`, its border outside that.
  const box = fitRows ? Math.min(height, total) : height;
  return (
    <div ref={scroller} class="vlist" tabIndex={0} role="list" aria-label={label} aria-rowcount={items.length} style={{ height: `${box}px`, boxSizing: fitRows ? "content-box" : undefined }} onKeyDown={onKey} onWheel={letGo} onPointerDown={letGo} onTouchStart={letGo}>
      <div ref={space} class="vlist-space" style={{ height: `${total}px` }}>
        {v.getVirtualItems().map((vi) => (
          <div key={vi.key} role="listitem" class="vlist-row" data-index={vi.index} aria-label={nameOf?.(items[vi.index])} aria-posinset={vi.index + 1} aria-setsize={items.length} style={{ transform: `translateY(${vi.start}px)`, height: fitRows ? undefined : `${rowHeight}px` }}>
            {row(items[vi.index], vi.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
