// The Redis key browser beside the console, on the console's session: the names matching a pattern, a
// page at a time from SCAN's cursor (never KEYS, which holds the server up), each with its type and time
// to live; a key opened shows its value drawn by its type, its text and time to live can be changed, and
// it can be deleted once the person confirms. A new text key is added beside the list.
import { useRef, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { KeyEdit } from "./KeyEdit";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { VirtualList } from "../../../ui/VirtualList";
import { scanStep, ttlOf, valueView, withNames, type ValueColumn } from "./model";
import { NewKey } from "./NewKey";
import { KEYS, TEXTS } from "./texts";
import "./redis.css";

// Names gathered for one page (the last step may bring more), and the steps one page may take: a
// sparse pattern may walk many empty steps.
const PAGE = 100;
const STEPS = 50;
const COUNT = "200";
// Rows of a value drawn at most; the rest are counted.
const MAX_ROWS = 500;
const COLUMN: Record<ValueColumn, keyof typeof KEYS> = { index: "index", item: "item", member: "member", field: "field", value: "valueCol", score: "score" };

interface KeyFacts {
  readonly type?: string;
  readonly ttl?: number;
}

interface Opened {
  readonly key: string;
  readonly keyType: string;
  readonly ttl: unknown;
  readonly value: unknown;
}

function ttlText(ttl: unknown): string {
  const v = ttlOf(ttl);
  if (!v) return "";
  if (v.kind === "never") return t(KEYS.never);
  if (v.kind === "gone") return t(KEYS.gone);
  return v.parts.map(([n, u]) => t(KEYS[u], n)).join(" ");
}

export function KeyBrowser({ sessionId }: { sessionId: string }) {
  const base = useId("redis-keys");
  const [pattern, setPattern] = useState("*");
  const [names, setNames] = useState<string[]>([]);
  const [facts, setFacts] = useState<Record<string, KeyFacts>>({});
  // The cursor to go on from; null before the first scan, "0" once the walk is over.
  const [cursor, setCursor] = useState<string | null>(null);
  const [scanned, setScanned] = useState("*");
  const [opened, setOpened] = useState<Opened | null>(null);
  const [asking, setAsking] = useState(false);
  const [deleted, setDeleted] = useState<string | null>(null);
  const listBox = useRef<HTMLDivElement>(null);
  const f = (k: string) => `${base}-${k}`;

  // One page: SCAN steps from `from` until a page of names came or the walk is over, then their types
  // and times to live.
  const page = useAction(async (signal, fresh: boolean) => {
    const match = fresh ? pattern.trim() || "*" : scanned;
    let at = fresh ? "0" : cursor ?? "0";
    let got: string[] = [];
    for (let step = 0; step < STEPS; step++) {
      const reply = await call("redis_command", { sessionId, args: ["SCAN", at, "MATCH", match, "COUNT", COUNT] }, { signal });
      const parsed = scanStep(reply);
      if (!parsed) throw new Error(t(KEYS.badReply));
      got = withNames(got, parsed.keys);
      at = parsed.cursor;
      if (at === "0" || got.length >= PAGE) break;
    }
    const listed = fresh ? [] : names;
    const added = withNames(listed, got).slice(listed.length);
    const [types, ttls] = await Promise.all([
      added.length ? (call("redis_types", { sessionId, keys: added }, { signal }) as Promise<Record<string, string>>) : Promise.resolve({} as Record<string, string>),
      Promise.all(added.map((k) => call("redis_command", { sessionId, args: ["TTL", k] }, { signal }).catch(() => null))),
    ]);
    const more: Record<string, KeyFacts> = {};
    added.forEach((k, i) => {
      const ttl = ttls[i];
      more[k] = { type: typeof types[k] === "string" ? types[k] : undefined, ttl: typeof ttl === "number" ? ttl : undefined };
    });
    if (fresh) {
      setScanned(match);
      setOpened(null);
      setDeleted(null);
    }
    setNames(fresh ? added : [...names, ...added]);
    setFacts((old) => (fresh ? more : { ...old, ...more }));
    setCursor(at);
  });

  const open = useAction(async (signal, key: string) => {
    const answer = (await call("redis_get", { sessionId, key }, { signal })) as { keyType?: unknown; ttl?: unknown; value?: unknown };
    const keyType = typeof answer.keyType === "string" ? answer.keyType : "none";
    setOpened({ key, keyType, ttl: answer.ttl, value: answer.value });
    setDeleted(null);
    // A listed key's row follows what was read: a change made here shows in the list too.
    setFacts((old) => (Object.hasOwn(old, key) ? { ...old, [key]: { type: keyType, ttl: typeof answer.ttl === "number" ? answer.ttl : undefined } } : old));
  });

  const remove = useAction(async (signal, key: string) => {
    await call("redis_del", { sessionId, key }, { signal });
    setNames((list) => list.filter((k) => k !== key));
    setOpened(null);
    setDeleted(key);
    listBox.current?.querySelector<HTMLElement>(".vlist")?.focus();
  });

  const pending = page.state === "pending";
  const over = cursor === "0";
  const view = opened ? valueView(opened.keyType, opened.value) : null;

  return (
    <section class="card redis-keys" aria-labelledby={f("title")}>
      <h2 id={f("title")}>{t(KEYS.browser)}</h2>
      <form
        class="row redis-scan"
        onSubmit={(e) => {
          e.preventDefault();
          if (!pending) void page.run(true);
        }}
      >
        <label for={f("pattern")}>{t(KEYS.pattern)}</label>
        <input id={f("pattern")} type="text" value={pattern} spellcheck={false} autocomplete="off" dir="auto" aria-describedby={`${f("hint")} ${f("err")}`}
          onInput={(e) => setPattern((e.target as HTMLInputElement).value)} />
        <button type="submit" class="btn btn-primary" {...held(pending)} onClick={(e) => pressWhileHeld(pending, e)}>
          {pending ? t(KEYS.scanning) : t(KEYS.scan)}
        </button>
        {pending && (
          <button type="button" class="btn btn-plain btn-small" onClick={() => page.cancel()}>
            {t(TEXTS.cancel)}
          </button>
        )}
      </form>
      <p id={f("hint")} class="muted">{t(KEYS.patternHint)}</p>
      <ErrorNote id={f("err")} error={page.error} />
      {cursor !== null && (
        <>
          <p role="status">{names.length === 0 && over ? t(KEYS.none) : t(over ? KEYS.shownAll : KEYS.shownCount, names.length)}</p>
          <div class="redis-key-list" ref={listBox}>
            <div class="redis-key-head" aria-hidden="true">
              <span>{t(KEYS.list)}</span>
              <span>{t(KEYS.type)}</span>
              <span>{t(KEYS.ttl)}</span>
            </div>
            <VirtualList
              items={names}
              rowHeight={34}
              height={Math.min(280, Math.max(68, names.length * 34))}
              label={t(KEYS.list)}
              keyOf={(k) => k}
              row={(k) => (
                <div class={`redis-key-row${opened?.key === k ? " chosen" : ""}`}>
                  <button type="button" class="redis-key-name" aria-label={t(KEYS.open, shown(k, 200))} onClick={() => void open.run(k)}>
                    <bdi>{shown(k, 200)}</bdi>
                  </button>
                  <span class="redis-key-type">{facts[k]?.type ?? ""}</span>
                  <span class="redis-key-ttl">{ttlText(facts[k]?.ttl)}</span>
                </div>
              )}
            />
          </div>
          {!over && (
            <button type="button" class="btn btn-plain" {...held(pending)} onClick={(e) => pressWhileHeld(pending, e) || void page.run(false)}>
              {t(KEYS.more)}
            </button>
          )}
        </>
      )}
      <NewKey sessionId={sessionId} onAdded={(key) => void open.run(key)} />
      {deleted !== null && <p role="status">{t(KEYS.deleted, shown(deleted, 200))}</p>}
      {open.state === "pending" && <p class="muted">{t(KEYS.loading)}</p>}
      <ErrorNote id={f("open-err")} error={open.error} />
      {opened && view && (
        <section class="redis-value" aria-labelledby={f("value")}>
          <h3 id={f("value")}>
            <bdi>{shown(opened.key, 200)}</bdi>
          </h3>
          <dl class="redis-facts">
            <dt>{t(KEYS.type)}</dt>
            <dd>{opened.keyType}</dd>
            <dt>{t(KEYS.ttl)}</dt>
            <dd>{ttlText(opened.ttl)}</dd>
          </dl>
          {view.kind === "text" && (
            <pre class="redis-text">
              <bdi>{view.text === null ? t(KEYS.nilString) : view.text === "" ? t(KEYS.emptyString) : shown(view.text, 100_000)}</bdi>
            </pre>
          )}
          {view.kind === "rows" &&
            (view.rows.length === 0 ? (
              <p class="muted">{t(KEYS.emptyRows)}</p>
            ) : (
              <div class="redis-rows-wrap">
                <table class="redis-rows">
                  <thead>
                    <tr>
                      {view.columns.map((c) => (
                        <th key={c} scope="col">{t(KEYS[COLUMN[c]])}</th>
                      ))}
                    </tr>
                  </thead>
                  <tbody>
                    {view.rows.slice(0, MAX_ROWS).map((r, i) => (
                      <tr key={i}>
                        {r.map((cell, j) => (
                          <td key={j}>
                            <bdi>{shown(cell, 2000)}</bdi>
                          </td>
                        ))}
                      </tr>
                    ))}
                  </tbody>
                </table>
                {view.rows.length > MAX_ROWS && <p class="muted">{t(KEYS.moreRows, view.rows.length - MAX_ROWS)}</p>}
              </div>
            ))}
          {view.kind === "unread" && <p class="muted">{opened.keyType === "none" ? t(KEYS.goneNow) : t(KEYS.unread)}</p>}
          {opened.keyType !== "none" && (
            <KeyEdit
              key={opened.key}
              sessionId={sessionId}
              opened={{ key: opened.key, keyType: opened.keyType, ttl: opened.ttl, text: view.kind === "text" ? view.text : null }}
              onChanged={(key) => open.run(key)}
            />
          )}
          <div class="row">
            <button type="button" class="btn btn-danger" aria-label={t(KEYS.delName, shown(opened.key, 200))} {...held(remove.state === "pending")} onClick={(e) => pressWhileHeld(remove.state === "pending", e) || setAsking(true)}>
              {t(KEYS.del)}
            </button>
            <button type="button" class="btn btn-plain" onClick={() => setOpened(null)}>
              {t(KEYS.close)}
            </button>
          </div>
          <ErrorNote id={f("del-err")} error={remove.error} />
        </section>
      )}
      <ConfirmDialog
        open={asking && opened !== null}
        title={t(KEYS.delTitle, shown(opened?.key ?? "", 120))}
        confirmLabel={t(KEYS.del)}
        danger
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          if (opened) void remove.run(opened.key);
        }}
      >
        <p>{t(KEYS.delBody)}</p>
      </ConfirmDialog>
    </section>
  );
}
