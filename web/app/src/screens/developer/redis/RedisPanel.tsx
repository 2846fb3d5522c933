// The Redis console: connect, then type commands as on a terminal; each reply is drawn by its type, an
// error in red. A reply that does not come can be given up without losing the console. Commands that
// wipe or walk the whole keyspace ask first. The key browser works on the same session.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { shownError, type Shown } from "../../../core/errors";
import { t } from "../../../core/i18n";
import { ActionButton } from "../../../ui/ActionButton";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { KeyBrowser } from "./KeyBrowser";
import { complete, needsConfirm, parseLine, replyLines, type ReplyLine } from "./model";
import { TEXTS } from "./texts";

// A reply's lines past this are summed up, never drawn.
const MAX_LINES = 2000;

interface Entry {
  readonly id: number;
  readonly line: string;
  readonly state: "waiting" | "done" | "failed" | "gaveUp";
  readonly lines?: ReplyLine[];
  readonly error?: Shown;
  readonly stop?: () => void;
}

let nextSession = 1;
let nextEntry = 1;

export function RedisPanel() {
  const base = useId("redis");
  const sessionId = useRef(`page-redis-${nextSession++}`).current;
  const [host, setHost] = useState("127.0.0.1");
  const [port, setPort] = useState("6379");
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const [db, setDb] = useState("0");
  const [formError, setFormError] = useState<Shown | null>(null);
  const [connected, setConnected] = useState<string | null>(null);
  const [line, setLine] = useState("");
  const [lineError, setLineError] = useState<Shown | null>(null);
  const [entries, setEntries] = useState<Entry[]>([]);
  const [history, setHistory] = useState<string[]>([]);
  const [back, setBack] = useState(-1);
  const [asking, setAsking] = useState<{ args: string[]; line: string; why: "flushdb" | "flushall" | "keys" } | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const log = useRef<HTMLOListElement>(null);

  useEffect(() => () => void call("redis_close", { sessionId }).catch(() => {}), []);
  useEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [entries.length]);

  const connect = useAction(async (signal) => {
    const p = Number(port);
    const d = Number(db);
    if (!host.trim()) return setFormError({ message: t(TEXTS.needHost), hint: null, code: "missing" }), null;
    if (!Number.isInteger(p) || p < 1 || p > 65535) return setFormError({ message: t(TEXTS.badPort), hint: null, code: "port" }), null;
    if (!Number.isInteger(d) || d < 0) return setFormError({ message: t(TEXTS.badDb), hint: null, code: "db" }), null;
    setFormError(null);
    await call(
      "redis_connect",
      { sessionId, host: host.trim(), port: p, db: d, ...(user ? { username: user } : {}), ...(password ? { password } : {}) },
      { signal },
    );
    setConnected(`${host.trim()}:${p}/${d}`);
    return true;
  });
  const disconnect = useAction(async (signal) => {
    await call("redis_close", { sessionId }, { signal });
    setConnected(null);
    return true;
  });

  const update = (id: number, change: Partial<Entry>) => setEntries((list) => list.map((e) => (e.id === id ? { ...e, ...change } : e)));

  const send = (args: string[], typed: string) => {
    const id = nextEntry++;
    const controller = new AbortController();
    setEntries((list) => [...list, { id, line: typed, state: "waiting", stop: () => controller.abort() }]);
    call("redis_command", { sessionId, args }, { signal: controller.signal }).then(
      (reply) => update(id, { state: "done", lines: replyLines(reply), stop: undefined }),
      (e) => update(id, controller.signal.aborted ? { state: "gaveUp", stop: undefined } : { state: "failed", error: shownError(e), stop: undefined }),
    );
  };

  const submit = () => {
    const parsed = parseLine(line);
    if (!parsed.ok) {
      if (parsed.error === "quote") setLineError({ message: t(TEXTS.openQuote), hint: null, code: "quote" });
      return;
    }
    if (!connected) return setLineError({ message: t(TEXTS.notConnected), hint: null, code: "not_connected" });
    setLineError(null);
    setHistory((h) => (h[h.length - 1] === line ? h : [...h, line].slice(-200)));
    setBack(-1);
    const why = needsConfirm(parsed.args);
    if (why) return setAsking({ args: parsed.args, line, why });
    send(parsed.args, line);
    setLine("");
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      submit();
    } else if (e.key === "Tab" && !e.shiftKey && line.trim() && !/\s/.test(line.trim())) {
      const done = complete(line);
      if (done !== line) {
        e.preventDefault();
        setLine(done);
      }
    } else if (e.key === "ArrowUp" && history.length) {
      e.preventDefault();
      const i = back < 0 ? history.length - 1 : Math.max(0, back - 1);
      setBack(i);
      setLine(history[i]);
    } else if (e.key === "ArrowDown" && back >= 0) {
      e.preventDefault();
      const i = back + 1;
      setBack(i >= history.length ? -1 : i);
      setLine(i >= history.length ? "" : history[i]);
    }
  };
  const f = (k: string) => `${base}-${k}`;

  return (
    <div class="redis-console" role="region" aria-label={t(TEXTS.tool)}>
      <form
        class="card"
        aria-label={t(TEXTS.connection)}
        onSubmit={(e) => {
          e.preventDefault();
          if (connect.state !== "pending") void connect.run();
        }}
      >
        <h2>{t(TEXTS.connection)}</h2>
        <div class="sql-fields">
          <span>
            <label for={f("host")}>{t(TEXTS.host)}</label>
            <input id={f("host")} type="text" value={host} dir="auto" spellcheck={false} onInput={(e) => setHost((e.target as HTMLInputElement).value)} />
          </span>
          <span>
            <label for={f("port")}>{t(TEXTS.port)}</label>
            <input id={f("port")} type="number" min={1} max={65535} value={port} onInput={(e) => setPort((e.target as HTMLInputElement).value)} />
          </span>
          <span>
            <label for={f("db")}>{t(TEXTS.db)}</label>
            <input id={f("db")} type="number" min={0} value={db} onInput={(e) => setDb((e.target as HTMLInputElement).value)} />
          </span>
          <span>
            <label for={f("user")}>{t(TEXTS.user)}</label>
            <input id={f("user")} type="text" value={user} spellcheck={false} onInput={(e) => setUser((e.target as HTMLInputElement).value)} />
          </span>
          <span>
            <label for={f("pw")}>{t(TEXTS.password)}</label>
            <input id={f("pw")} type="password" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
          </span>
        </div>
        <div class="row">
          <button type="submit" class="btn btn-primary" {...held(connect.state === "pending")} aria-describedby={f("connect-err")} onClick={(e) => pressWhileHeld(connect.state === "pending", e)}>
            {connect.state === "pending" ? t(TEXTS.connecting) : t(TEXTS.connect)}
          </button>
          {connect.state === "pending" && (
            <button type="button" class="btn btn-plain btn-small" onClick={() => connect.cancel()}>
              {t(TEXTS.cancel)}
            </button>
          )}
          {connected && <ActionButton action={disconnect} label={t(TEXTS.disconnect)} pendingLabel={t(TEXTS.disconnecting)} />}
        </div>
        <ErrorNote id={f("connect-err")} error={formError ?? connect.error} />
        {connected && (
          <p role="status">
            {t(TEXTS.connectedTo)}
            <bdi>{shown(connected, 200)}</bdi>
          </p>
        )}
      </form>

      {connected && <KeyBrowser key={connected} sessionId={sessionId} />}

      <section class="card" aria-label={t(TEXTS.console)}>
        <ol ref={log} class="redis-log" role="log" aria-label={t(TEXTS.console)}>
          {entries.length === 0 && <li class="empty">{t(TEXTS.empty)}</li>}
          {entries.map((e) => (
            <li key={e.id} class={`redis-entry redis-${e.state}`}>
              <div class="redis-typed">
                <span aria-hidden="true">&gt; </span>
                <bdi>{shown(e.line, 400)}</bdi>
              </div>
              {e.state === "waiting" && (
                <div>
                  <span class="muted">{t(TEXTS.waiting)}</span>{" "}
                  <button type="button" class="btn btn-plain btn-small" onClick={() => e.stop?.()}>
                    {t(TEXTS.stopWaiting)}
                  </button>
                </div>
              )}
              {e.state === "gaveUp" && <div class="muted">{t(TEXTS.gaveUp)}</div>}
              {e.state === "failed" && e.error && (
                <div class="redis-error" role="alert">
                  (error) {e.error.message}
                  {e.error.hint && <span class="error-hint"> {e.error.hint}</span>}
                </div>
              )}
              {e.state === "done" &&
                e.lines?.slice(0, MAX_LINES).map((l, i) => (
                  <div key={i} class={`redis-reply redis-${l.kind}`} data-kind={l.kind} style={{ paddingInlineStart: `${l.depth * 1.5}em` }}>
                    {l.label && <span class="redis-label">{l.label} </span>}
                    <bdi>{shown(l.text, 2000)}</bdi>
                  </div>
                ))}
              {e.state === "done" && e.lines && e.lines.length > MAX_LINES && <div class="muted">{t(TEXTS.moreLines, e.lines.length - MAX_LINES)}</div>}
            </li>
          ))}
        </ol>
        <form
          class="row redis-input"
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <label for={f("cmd")}>{t(TEXTS.command)}</label>
          <input
            id={f("cmd")}
            ref={input}
            type="text"
            value={line}
            spellcheck={false}
            autocomplete="off"
            aria-describedby={`${f("cmd-hint")} ${f("cmd-err")}`}
            onInput={(e) => {
              setLine((e.target as HTMLInputElement).value);
              setLineError(null);
            }}
            onKeyDown={onKey}
          />
          <button type="submit" class="btn btn-primary">{t(TEXTS.send)}</button>
        </form>
        <p id={f("cmd-hint")} class="muted">{t(TEXTS.commandHint)}</p>
        <ErrorNote id={f("cmd-err")} error={lineError} />
      </section>

      <ConfirmDialog
        open={asking !== null}
        title={t(TEXTS.confirmTitle, asking?.args[0]?.toUpperCase() ?? "")}
        confirmLabel={t(TEXTS.sendAnyway)}
        danger={asking?.why !== "keys"}
        onConfirm={() => {
          if (asking) send(asking.args, asking.line);
          setAsking(null);
          setLine("");
          input.current?.focus();
        }}
        onCancel={() => {
          setAsking(null);
          input.current?.focus();
        }}
      >
        <p>{asking ? t(TEXTS[asking.why]) : ""}</p>
      </ConfirmDialog>
    </div>
  );
}
