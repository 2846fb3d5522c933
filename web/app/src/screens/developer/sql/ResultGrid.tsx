// The result grid: only the rows in view (and a few around them) are in the page, so 100,000 rows scroll
// as 40 do. Rows may still be arriving: `count` says how many of `rows` are there. Arrow keys move the
// active cell, Shift widens the range, Ctrl+C copies it with its header as TSV (Ctrl+Shift+C as CSV),
// Enter shows a cut value whole.
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from "preact/hooks";
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect } from "@tanstack/virtual-core";
import { t } from "../../../core/i18n";
import { shown } from "../../../ui/shown";
import { cellOf, copyRange, type CopyFormat } from "./model";
import { TEXTS } from "./texts";

export const ROW_HEIGHT = 26;
const HEIGHT = 420;

function widthOf(column: string): number {
  return Math.max(90, Math.min(320, 24 + column.length * 9));
}

interface Pos {
  readonly r: number;
  readonly c: number;
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  }
}

// `first` is the number the first row is shown with: a later page of a table goes on counting;
// `onActive` hears of the active cell as it moves.
export function ResultGrid({ columns, rows, count, label, first = 1, onActive }: {
  columns: readonly string[];
  rows: readonly Record<string, unknown>[];
  count: number;
  label: string;
  first?: number;
  onActive?: (row: number, column: number) => void;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [active, setActive] = useState<Pos>({ r: 0, c: 0 });
  const [anchor, setAnchor] = useState<Pos | null>(null);
  const [viewing, setViewing] = useState<string | null>(null);
  const [copied, setCopied] = useState<number | null>(null);
  const v = useRef<Virtualizer<HTMLDivElement, HTMLDivElement> | null>(null);
  if (!v.current) {
    v.current = new Virtualizer<HTMLDivElement, HTMLDivElement>({
      count,
      getScrollElement: () => scroller.current,
      estimateSize: () => ROW_HEIGHT,
      overscan: 10,
      scrollToFn: elementScroll,
      observeElementRect,
      observeElementOffset,
      onChange: () => redraw(0),
      initialRect: { width: 0, height: HEIGHT },
      scrollPaddingStart: ROW_HEIGHT,
    });
  }
  const virt = v.current;
  virt.setOptions({ ...virt.options, count });
  useLayoutEffect(() => virt._didMount(), [virt]);
  useLayoutEffect(() => virt._willUpdate());
  useEffect(() => redraw(0), [count]);
  useEffect(() => {
    setActive({ r: 0, c: 0 });
    setAnchor(null);
  }, [columns]);
  useEffect(() => onActive?.(active.r, active.c), [active.r, active.c]);

  const widths = columns.map(widthOf);
  // The row numbers' column fits the largest of them.
  const numWidth = 20 + String(count).length * 9;
  const total = widths.reduce((a, b) => a + b, numWidth);
  const template = `${numWidth}px ${widths.map((w) => `${w}px`).join(" ")}`;
  const lo = anchor ? { r: Math.min(anchor.r, active.r), c: Math.min(anchor.c, active.c) } : active;
  const hi = anchor ? { r: Math.max(anchor.r, active.r), c: Math.max(anchor.c, active.c) } : active;

  const onKey = (e: KeyboardEvent) => {
    if (count === 0 || columns.length === 0) return;
    const page = Math.max(1, Math.floor(HEIGHT / ROW_HEIGHT) - 1);
    if ((e.ctrlKey || e.metaKey) && (e.key === "c" || e.key === "C")) {
      e.preventDefault();
      const format: CopyFormat = e.shiftKey ? "csv" : "tsv";
      void copyText(copyRange(columns, rows, lo.r, hi.r, lo.c, hi.c, format)).then(() => setCopied(hi.r - lo.r + 1));
      return;
    }
    if (e.key === "Enter") {
      e.preventDefault();
      setViewing(cellOf(rows[active.r]?.[columns[active.c]]).full);
      return;
    }
    const moves: Record<string, Pos> = {
      ArrowDown: { r: active.r + 1, c: active.c },
      ArrowUp: { r: active.r - 1, c: active.c },
      ArrowRight: { r: active.r, c: active.c + 1 },
      ArrowLeft: { r: active.r, c: active.c - 1 },
      PageDown: { r: active.r + page, c: active.c },
      PageUp: { r: active.r - page, c: active.c },
      Home: { r: e.ctrlKey ? 0 : active.r, c: 0 },
      End: { r: e.ctrlKey ? count - 1 : active.r, c: columns.length - 1 },
    };
    const to = moves[e.key];
    if (!to) return;
    e.preventDefault();
    const next = { r: Math.max(0, Math.min(count - 1, to.r)), c: Math.max(0, Math.min(columns.length - 1, to.c)) };
    setAnchor(e.shiftKey ? anchor ?? active : null);
    setActive(next);
    setCopied(null);
    virt.scrollToIndex(next.r, { align: "auto" });
    const el = scroller.current;
    if (el) {
      const left = numWidth + widths.slice(0, next.c).reduce((a, b) => a + b, 0);
      if (left < el.scrollLeft + numWidth) el.scrollLeft = left - numWidth;
      else if (left + widths[next.c] > el.scrollLeft + el.clientWidth) el.scrollLeft = left + widths[next.c] - el.clientWidth;
    }
  };

  const activeCell = count > 0 && columns.length > 0 ? `${t(TEXTS.rowN, active.r + first)}, ${shown(columns[active.c] ?? "", 60)}` : "";
  return (
    <div class="sql-result">
      <div
        ref={scroller}
        class="sql-grid"
        role="grid"
        tabIndex={0}
        aria-label={label}
        aria-rowcount={count + 1}
        aria-colcount={columns.length + 1}
        aria-describedby={undefined}
        style={{ height: `${HEIGHT}px` }}
        onKeyDown={onKey}
      >
        <div class="sql-grid-head" role="row" aria-rowindex={1} style={{ gridTemplateColumns: template, width: `${total}px` }}>
          <div role="columnheader" class="sql-rownum">#</div>
          {columns.map((c, i) => (
            <div key={i} role="columnheader" title={c}>
              <bdi>{shown(c, 60)}</bdi>
            </div>
          ))}
        </div>
        <div class="sql-grid-space" style={{ height: `${virt.getTotalSize()}px`, width: `${total}px` }}>
          {virt.getVirtualItems().map((vi) => {
            const row = rows[vi.index];
            return (
              <div
                key={vi.index}
                role="row"
                class="sql-grid-row"
                aria-rowindex={vi.index + 2}
                style={{ transform: `translateY(${vi.start}px)`, height: `${ROW_HEIGHT}px`, gridTemplateColumns: template, width: `${total}px` }}
              >
                <div role="rowheader" class="sql-rownum">{vi.index + first}</div>
                {columns.map((c, ci) => {
                  const cell = cellOf(row?.[c]);
                  const inRange = vi.index >= lo.r && vi.index <= hi.r && ci >= lo.c && ci <= hi.c;
                  const isActive = vi.index === active.r && ci === active.c;
                  return (
                    <div
                      key={ci}
                      role="gridcell"
                      class={`cell cell-${cell.kind}${inRange ? " cell-range" : ""}${isActive ? " cell-active" : ""}`}
                      aria-selected={inRange ? "true" : undefined}
                      onClick={(e) => {
                        setAnchor(e.shiftKey ? anchor ?? active : null);
                        setActive({ r: vi.index, c: ci });
                        scroller.current?.focus();
                      }}
                      onDblClick={() => setViewing(cell.full)}
                    >
                      {cell.kind === "text" || cell.kind === "json" ? <bdi>{cell.text}</bdi> : cell.text}
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
      </div>
      <p class="muted sql-active" aria-live="polite">
        {activeCell}
        {copied !== null && ` · ${t(TEXTS.copied, copied)}`}
      </p>
      {viewing !== null && (
        <section class="card sql-viewer" aria-label={t(TEXTS.viewer)}>
          <pre dir="auto">{viewing}</pre>
          <button type="button" class="btn" onClick={() => { setViewing(null); scroller.current?.focus(); }}>
            {t(TEXTS.closeViewer)}
          </button>
        </section>
      )}
    </div>
  );
}
