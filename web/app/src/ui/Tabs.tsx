// A row of tabs and the panel of the chosen one, keyboard-driven as people expect: arrows move between
// tabs, Home and End go to the ends, and only the chosen tab is in the tab order.
import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { useId } from "./ids";

export interface TabItem {
  readonly id: string;
  readonly label: string;
}

export function Tabs(props: { label: string; items: readonly TabItem[]; chosen: string; onChoose: (id: string) => void; children: ComponentChildren }) {
  const base = useId("tabs");
  const list = useRef<HTMLDivElement>(null);
  const index = Math.max(0, props.items.findIndex((i) => i.id === props.chosen));
  const move = (to: number) => {
    const n = props.items.length;
    if (n === 0) return;
    const next = props.items[(to + n) % n];
    props.onChoose(next.id);
    list.current?.querySelector<HTMLElement>(`#${base}-${next.id}`)?.focus();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowRight") move(index + 1);
    else if (e.key === "ArrowLeft") move(index - 1);
    else if (e.key === "Home") move(0);
    else if (e.key === "End") move(props.items.length - 1);
    else return;
    e.preventDefault();
  };
  const current = props.items[index];
  return (
    <div class="tabs">
      <div class="tablist" role="tablist" aria-label={props.label} ref={list} onKeyDown={onKey}>
        {props.items.map((item, i) => (
          <button
            key={item.id}
            id={`${base}-${item.id}`}
            type="button"
            role="tab"
            aria-selected={i === index ? "true" : "false"}
            aria-controls={`${base}-panel`}
            tabIndex={i === index ? 0 : -1}
            onClick={() => props.onChoose(item.id)}
          >
            {item.label}
          </button>
        ))}
      </div>
      {current && (
        <div id={`${base}-panel`} role="tabpanel" aria-labelledby={`${base}-${current.id}`} tabIndex={0} class="tabpanel">
          {props.children}
        </div>
      )}
    </div>
  );
}
