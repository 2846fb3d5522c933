// The screen layout as a picture: each computer a box holding its monitors to scale, dragged with the
// pointer or moved with the arrow keys (Shift for single steps), snapping edge to edge; a move onto
// another computer is refused with the reason. Computers not placed wait in a palette below; every
// change can be undone until the layout is saved.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { kvmStore, refreshMonitors, setLayout, type KvmDevice, type KvmLayout } from "./kvm";
import { boxesOf, boxSize, frameOf, layoutWith, moveBox, placeBox, removeBox, SNAP, type Box, type Screen } from "./layout";
import { KVM } from "./texts";

interface Drag {
  readonly id: string;
  readonly dx: number;
  readonly dy: number;
  readonly x: number;
  readonly y: number;
}

function nameOf(devices: readonly KvmDevice[], id: string): string {
  const d = devices.find((x) => String(x.deviceId) === id);
  return shown(d?.name || t(KVM.unknownDevice, id), 40);
}

function Monitors({ box, device }: { box: Box; device: KvmDevice | undefined }) {
  const screens = device?.screens ?? [];
  if (screens.length === 0) return null;
  const x0 = Math.min(...screens.map((s) => s.x));
  const y0 = Math.min(...screens.map((s) => s.y));
  const size = boxSize(screens);
  const sx = box.w / size.w / 10;
  const sy = box.h / size.h / 10;
  return (
    <>
      {screens.map((s) => (
        <rect key={s.id} class="monitor" x={box.x + (s.x - x0) * sx + 2} y={box.y + (s.y - y0) * sy + 2} width={Math.max(1, s.w * sx - 4)} height={Math.max(1, s.h * sy - 4)} rx="2" />
      ))}
    </>
  );
}

export function LayoutEditor({ selfId, focusId }: { selfId: number | null; focusId: number }) {
  const layout = useStore(kvmStore, (s) => s.layout);
  const seq = useStore(kvmStore, (s) => s.layoutSeq);
  const devices = useStore(kvmStore, (s) => s.devices) ?? [];
  const [boxes, setBoxes] = useState<Box[]>(() => boxesOf(layout?.layout));
  const [history, setHistory] = useState<Box[][]>([]);
  const [drag, setDrag] = useState<Drag | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [frame, setFrame] = useState(() => frameOf(boxes, 120));
  const svg = useRef<SVGSVGElement>(null);
  // Whether the drawing holds an edit not yet saved, as of the last event handled: the effect below can
  // run after an edit made since the render it belongs to, so it cannot go by that render's history.
  const unsaved = useRef(false);
  // A layout read anew (loaded, saved, changed elsewhere) replaces the drawing when nothing is unsaved.
  useEffect(() => {
    if (!unsaved.current) {
      const next = boxesOf(layout?.layout);
      setBoxes(next);
      setFrame(frameOf(next, 120));
    }
  }, [seq]);
  const change = (next: Box[]) => {
    unsaved.current = true;
    setHistory((h) => [...h.slice(-49), boxes]);
    setBoxes(next);
    // The drawing's scale stays while boxes stay inside it; one moved out widens the frame.
    const f = frameOf(next, 40);
    if (f.x < frame.x || f.y < frame.y || f.x + f.w > frame.x + frame.w || f.y + f.h > frame.y + frame.h) setFrame(frameOf(next, 120));
  };
  const move = (id: string, x: number, y: number, tol: number) => {
    const r = moveBox(boxes, id, x, y, tol);
    if (r.refused) {
      setRefusal(t(KVM.overlap, nameOf(devices, r.refused.with)));
      return;
    }
    setRefusal(null);
    change(r.boxes);
  };
  const toPlane = (e: PointerEvent): { x: number; y: number } => {
    const m = svg.current?.getScreenCTM();
    if (!m) return { x: 0, y: 0 };
    const p = new DOMPoint(e.clientX, e.clientY).matrixTransform(m.inverse());
    return { x: p.x, y: p.y };
  };
  const save = useAction(async (signal) => {
    const answer = (await call("kvm_layout_set", { layout: layoutWith(layout?.layout, boxes), version: layout?.version ?? 0 }, { signal })) as KvmLayout;
    importing.clear();
    unsaved.current = false;
    setHistory([]);
    setLayout(answer);
    return answer;
  });
  const placed = new Set(boxes.map((b) => b.id));
  const waiting = devices.filter((d) => !placed.has(String(d.deviceId)));
  const shownBoxes = boxes.map((b) => (drag && drag.id === b.id ? { ...b, x: drag.x, y: drag.y } : b));
  const describe = (b: Box) => {
    const d = devices.find((x) => String(x.deviceId) === b.id);
    const name = nameOf(devices, b.id) + (d?.isThis ? ` (${t(KVM.thisMark)})` : "");
    return t(KVM.boxName, name, d?.screens.length ?? 0, b.x, b.y);
  };
  const monitors = useAction((signal) => refreshMonitors(signal));
  // The layout the other computer published, taken over as this computer's (what is unsaved here goes).
  const [asking, setAsking] = useState(false);
  const importing = useAction(async (signal) => {
    const answer = (await call("kvm_layout_import", { fromDevice: focusId }, { signal })) as KvmLayout;
    // The last save's line would name a version that is no longer the stored one.
    save.clear();
    unsaved.current = false;
    setHistory([]);
    setLayout(answer);
    return answer;
  });
  const imported = importing.state === "done" && history.length === 0 ? (importing.result as KvmLayout) : null;
  const other = selfId === null || String(focusId) !== String(selfId) ? nameOf(devices, String(focusId)) : null;
  const read = monitors.state === "done" ? (monitors.result as Screen[]) : null;
  const saved = save.state === "done" && history.length === 0 ? (save.result as KvmLayout) : null;
  return (
    <section class="kvm-layout" aria-labelledby="kvm-layout-title">
      <h3 id="kvm-layout-title">{t(KVM.layout)}</h3>
      <p class="muted">{t(KVM.layoutAbout)}</p>
      {layout?.conflict && <p class="warning" role="alert">{t(KVM.conflict, layout.serverVersion ?? "?")}</p>}
      <svg
        ref={svg}
        class="layout-plane"
        viewBox={`${frame.x} ${frame.y} ${frame.w} ${frame.h}`}
        preserveAspectRatio="xMidYMid meet"
        role="group"
        aria-label={t(KVM.picture, boxes.map(describe).join("; "))}
        onPointerMove={(e) => {
          if (!drag) return;
          const p = toPlane(e);
          setDrag({ ...drag, x: Math.round(p.x - drag.dx), y: Math.round(p.y - drag.dy) });
        }}
        onPointerUp={() => {
          if (!drag) return;
          setDrag(null);
          move(drag.id, drag.x, drag.y, SNAP);
        }}
        onPointerCancel={() => setDrag(null)}
      >
        {shownBoxes.map((b) => {
          const d = devices.find((x) => String(x.deviceId) === b.id);
          const self = selfId !== null && b.id === String(selfId);
          return (
            <g
              key={b.id}
              class="layout-box"
              data-self={self ? "1" : undefined}
              data-focus={b.id === String(focusId) ? "1" : undefined}
              data-id={b.id}
              role="button"
              // An SVG element's attributes are set as written, and only the lowercase name makes it
              // a stop for Tab.
              tabindex={0}
              aria-label={describe(b)}
              onPointerDown={(e) => {
                const p = toPlane(e);
                (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
                svg.current?.setPointerCapture?.(e.pointerId);
                setDrag({ id: b.id, dx: p.x - b.x, dy: p.y - b.y, x: b.x, y: b.y });
              }}
              onKeyDown={(e) => {
                const step = e.shiftKey ? 1 : 10;
                const d2 = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[e.key];
                if (!d2) return;
                e.preventDefault();
                move(b.id, b.x + d2[0], b.y + d2[1], step - 1);
              }}
            >
              <rect class="box" x={b.x} y={b.y} width={b.w} height={b.h} rx="4" />
              <Monitors box={b} device={d} />
              <text x={b.x + b.w / 2} y={b.y + b.h / 2} text-anchor="middle" dominant-baseline="middle" class="box-name">
                {nameOf(devices, b.id)}
                {self ? ` · ${t(KVM.thisMark)}` : ""}
              </text>
            </g>
          );
        })}
      </svg>
      {refusal && (
        <p class="error-note" role="alert">
          {refusal}
        </p>
      )}
      <div class="row">
        <button type="button" class="btn btn-plain" aria-disabled={history.length === 0 ? "true" : undefined} onClick={(e) => {
          if (pressWhileHeld(history.length === 0, e)) return;
          setBoxes(history[history.length - 1]);
          setHistory(history.slice(0, -1));
          unsaved.current = history.length > 1;
          setRefusal(null);
        }}>
          ↶ {t(KVM.undo)}
        </button>
        {boxes.some((b) => b.id === String(focusId)) && String(focusId) !== String(selfId) && (
          <button type="button" class="btn btn-plain" onClick={() => change(removeBox(boxes, String(focusId)))}>
            {t(KVM.unplace)}
          </button>
        )}
        <ActionButton action={save} label={t(KVM.save)} pendingLabel={t(KVM.saving)} kind="primary" />
        <ActionButton action={monitors} label={t(KVM.monitorsRead)} pendingLabel={t(KVM.monitorsReading)} />
        {other && (
          <button type="button" class="btn btn-plain" {...held(importing.state === "pending")} aria-describedby={importing.error ? "kvm-import-error" : undefined} onClick={(e) => pressWhileHeld(importing.state === "pending", e) || setAsking(true)}>
            <bdi>{t(KVM.importFrom, other)}</bdi>
          </button>
        )}
        {imported && other && <span role="status"><bdi>{t(KVM.imported, other, imported.version)}</bdi></span>}
        {read && <span role="status">{t(KVM.monitorsDone, read.length, read.map((m) => `${m.w}×${m.h}`).join(", "))}</span>}
        {history.length > 0 && <span class="muted">{t(KVM.unsaved)}</span>}
        {saved && <span role="status">{saved.published === false ? t(KVM.savedLocal, saved.version) : t(KVM.saved, saved.version)}</span>}
      </div>
      <ErrorNote id="kvm-import-error" error={importing.error} />
      {other && (
        <ConfirmDialog open={asking} title={t(KVM.importTitle, other)} confirmLabel={t(KVM.importIt)} danger
          onCancel={() => setAsking(false)} onConfirm={() => { setAsking(false); void importing.run(); }}>
          <p><bdi>{t(KVM.importBody, other)}</bdi></p>
        </ConfirmDialog>
      )}
      <h4>{t(KVM.palette)}</h4>
      {waiting.length === 0 ? (
        <p class="muted">{t(KVM.paletteEmpty)}</p>
      ) : (
        <ul class="plain-list palette" aria-label={t(KVM.palette)}>
          {waiting.map((d) => {
            const size = boxSize(d.screens);
            return (
              <li key={d.deviceId}>
                <button type="button" class="btn btn-plain" onClick={() => change(placeBox(boxes, String(d.deviceId), size.w, size.h))}>
                  {t(KVM.place, shown(d.name || String(d.deviceId), 40))}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
