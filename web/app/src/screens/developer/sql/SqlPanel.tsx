// One SQL console: the connection form, the database's tables to browse, the query editor, Run and
// Cancel, and the result grid filling as the rows arrive. What was typed stays through failures,
// cancels and disconnects.
import { useEffect, useRef, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { shownError, type Shown } from "../../../core/errors";
import { lang, t } from "../../../core/i18n";
import { ActionButton } from "../../../ui/ActionButton";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { DEFAULT_PORT, formatElapsed, remember, statementOf, uniqueColumns, type DbType } from "./model";
import { runQuery } from "./query";
import { ResultGrid } from "./ResultGrid";
import { TableBrowser } from "./TableBrowser";
import { TEXTS } from "./texts";

type Tls = "disable" | "require" | "verify-full";

interface Result {
  columns: readonly string[];
  rows: Record<string, unknown>[];
  affected: number | null;
  state: "running" | "done" | "cancelled" | "failed";
  ms: number;
}

let nextSession = 1;

export function SqlPanel({ dbType }: { dbType: DbType }) {
  const base = useId(`sql-${dbType}`);
  const sessionId = useRef(`page-sql-${dbType}-${nextSession++}`).current;
  const [host, setHost] = useState("127.0.0.1");
  const [port, setPort] = useState(String(DEFAULT_PORT[dbType]));
  const [database, setDatabase] = useState("");
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const [tls, setTls] = useState<Tls>("verify-full");
  const [formError, setFormError] = useState<Shown | null>(null);
  const [connected, setConnected] = useState<string | null>(null);
  const [sql, setSql] = useState("");
  const [history, setHistory] = useState<string[]>([]);
  const [runError, setRunError] = useState<Shown | null>(null);
  const [result, setResult] = useState<Result | null>(null);
  const [count, setCount] = useState(0);
  const [now, setNow] = useState(0);
  const editor = useRef<HTMLTextAreaElement>(null);
  const running = useRef<AbortController | null>(null);
  const started = useRef(0);
  const frame = useRef(0);

  useEffect(
    () => () => {
      running.current?.abort();
      void call("db_close", { sessionId }).catch(() => {});
    },
    [],
  );
  useEffect(() => {
    if (result?.state !== "running") return;
    const timer = setInterval(() => setNow(performance.now()), 100);
    return () => clearInterval(timer);
  }, [result?.state]);

  const connect = useAction(async (signal) => {
    const p = Number(port);
    if (!host.trim() || !user.trim() || !database.trim()) {
      setFormError({ message: t(TEXTS.needField), hint: null, code: "missing" });
      return null;
    }
    if (!Number.isInteger(p) || p < 1 || p > 65535) {
      setFormError({ message: t(TEXTS.badPort), hint: null, code: "port" });
      return null;
    }
    setFormError(null);
    await call(
      "db_connect",
      { sessionId, dbType, host: host.trim(), port: p, database: database.trim(), username: user.trim(), password, sslMode: tls },
      { signal },
    );
    setConnected(`${user.trim()}@${host.trim()}:${p}/${database.trim()}`);
    return true;
  });
  const disconnect = useAction(async (signal) => {
    running.current?.abort();
    await call("db_close", { sessionId }, { signal });
    setConnected(null);
    return true;
  });

  const run = async () => {
    if (running.current) return;
    const area = editor.current;
    const text = statementOf(sql, area?.selectionStart ?? 0, area?.selectionEnd ?? 0);
    if (!connected) return setRunError({ message: t(TEXTS.notConnected), hint: null, code: "not_connected" });
    if (!text) return setRunError({ message: t(TEXTS.emptyQuery), hint: null, code: "empty" });
    setRunError(null);
    setHistory((h) => remember(h, text));
    const controller = new AbortController();
    running.current = controller;
    const rows: Record<string, unknown>[] = [];
    const live: Result = { columns: [], rows, affected: null, state: "running", ms: 0 };
    started.current = performance.now();
    setNow(started.current);
    setResult(live);
    setCount(0);
    // Rows are drawn once a frame however many pieces came in it.
    const draw = () => {
      frame.current = 0;
      setCount(rows.length);
    };
    try {
      const answer = await runQuery(sessionId, text, controller.signal, (columns, run) => {
        if (live.columns.length === 0) {
          live.columns = uniqueColumns(columns);
          setResult({ ...live });
        }
        for (const r of run) rows.push(r);
        if (!frame.current) frame.current = requestAnimationFrame(draw);
      });
      // The whole answer holds every row: what came early is replaced by it, in order.
      rows.length = 0;
      for (const r of answer.rows) rows.push(r);
      setResult({ columns: uniqueColumns(answer.columns), rows, affected: answer.affected, state: "done", ms: performance.now() - started.current });
    } catch (e) {
      const cancelled = controller.signal.aborted;
      if (!cancelled) setRunError(shownError(e));
      setResult({ ...live, state: cancelled ? "cancelled" : "failed", ms: performance.now() - started.current });
    } finally {
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
      setCount(rows.length);
      running.current = null;
    }
  };
  // A script (several statements, their rows not kept) runs as one; stopping the wait stops it on the
  // server too.
  const script = useAction(async (signal) => {
    const area = editor.current;
    const text = statementOf(sql, area?.selectionStart ?? 0, area?.selectionEnd ?? 0);
    if (!connected) throw new Error(t(TEXTS.notConnected));
    if (!text) throw new Error(t(TEXTS.emptyQuery));
    setHistory((h) => remember(h, text));
    const stop = () => void call("db_cancel", { sessionId }).catch(() => {});
    signal.addEventListener("abort", stop, { once: true });
    try {
      return await call("db_run_script", { sessionId, sql: text }, { signal });
    } finally {
      signal.removeEventListener("abort", stop);
    }
  });
  // Ending the request frees the page at once; the server stops the statement when asked to, also one
  // that has sent nothing yet (a long update, a sleep).
  const cancel = () => {
    if (!running.current) return;
    running.current.abort();
    call("db_cancel", { sessionId }).catch((e) => setRunError(shownError(e)));
  };

  const onEditorKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void run();
    }
  };
  const isRunning = result?.state === "running";
  const l = lang();
  const elapsed = result ? formatElapsed(isRunning ? now - started.current : result.ms, l) : "";
  const title = dbType === "postgresql" ? t(TEXTS.postgres) : t(TEXTS.mysql);
  const f = (k: string) => `${base}-${k}`;

  return (
    <div class="sql-console" aria-label={title} role="region">
      <form
        class="card sql-connect"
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
            <label for={f("db")}>{t(TEXTS.database)}</label>
            <input id={f("db")} type="text" value={database} dir="auto" spellcheck={false} onInput={(e) => setDatabase((e.target as HTMLInputElement).value)} />
          </span>
          <span>
            <label for={f("user")}>{t(TEXTS.user)}</label>
            <input id={f("user")} type="text" value={user} dir="auto" spellcheck={false} onInput={(e) => setUser((e.target as HTMLInputElement).value)} />
          </span>
          <span>
            <label for={f("pw")}>{t(TEXTS.password)}</label>
            <input id={f("pw")} type="password" value={password} onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
          </span>
          <fieldset class="sql-tls">
            <legend>{t(TEXTS.tls)}</legend>
            {(
              [
                ["verify-full", TEXTS.tlsVerify],
                ["require", TEXTS.tlsRequire],
                ["disable", TEXTS.tlsDisable],
              ] as const
            ).map(([value, text]) => (
              <label key={value} class="check">
                <input type="radio" name={f("tls")} value={value} checked={tls === value} onChange={() => setTls(value)} /> {t(text)}
              </label>
            ))}
          </fieldset>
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
          <p role="status" class="sql-connected">
            {t(TEXTS.connectedTo, "")}
            <bdi>{shown(connected, 200)}</bdi>
          </p>
        )}
      </form>

      {/* PostgreSQL's tables live in schemas ("public" unless named); MySQL's schema is the database. */}
      {connected && <TableBrowser key={connected} sessionId={sessionId} defaultSchema={dbType === "mysql" ? database.trim() : "public"} />}

      <section class="card sql-editor" aria-label={t(TEXTS.query)}>
        <label for={f("sql")}>{t(TEXTS.query)}</label>
        <textarea
          id={f("sql")}
          ref={editor}
          class="sql-text"
          rows={6}
          spellcheck={false}
          dir="auto"
          value={sql}
          aria-describedby={`${f("sql-hint")} ${f("run-err")}`}
          onInput={(e) => setSql((e.target as HTMLTextAreaElement).value)}
          onKeyDown={onEditorKey}
        />
        <p id={f("sql-hint")} class="muted">{t(TEXTS.queryHint)}</p>
        {/* Run and Cancel keep the focus while they cannot be used (a disabled button drops it): the
            person who pressed Run goes on to Cancel with one Tab, and back. */}
        <div class="row">
          <button type="button" class="btn btn-primary" {...held(isRunning)} onClick={(e) => pressWhileHeld(isRunning, e) || void run()}>
            {isRunning ? t(TEXTS.running) : t(TEXTS.run)}
          </button>
          <button type="button" class="btn" aria-disabled={isRunning ? undefined : "true"} onClick={cancel}>
            {t(TEXTS.cancel)}
          </button>
          <ActionButton action={script} label={t(TEXTS.runScript)} pendingLabel={t(TEXTS.running)} disabledWhy={isRunning ? t(TEXTS.running) : null} />
          {history.length > 0 && (
            <span>
              <label for={f("hist")} class="visually-hidden">{t(TEXTS.history)}</label>
              <select
                id={f("hist")}
                value=""
                onChange={(e) => {
                  const i = Number((e.target as HTMLSelectElement).value);
                  if (history[i] !== undefined) setSql(history[i]);
                  editor.current?.focus();
                }}
              >
                <option value="">{t(TEXTS.history)}…</option>
                {history.map((h, i) => ({ h, i })).reverse().map(({ h, i }) => (
                  <option key={i} value={String(i)}>{shown(h, 80)}</option>
                ))}
              </select>
            </span>
          )}
          {result && (
            <span class="sql-status" role="status">
              {result.state === "running"
                ? t(TEXTS.rowsSoFar, count, elapsed)
                : result.state === "cancelled"
                  ? `${t(TEXTS.cancelled, count)} · ${elapsed}`
                  : result.affected !== null
                    ? t(TEXTS.affected, result.affected, elapsed)
                    : t(TEXTS.rowsDone, count, elapsed)}
            </span>
          )}
        </div>
        <ErrorNote id={f("run-err")} error={runError} />
        {script.state === "done" && typeof script.result === "number" && <p role="status">{t(TEXTS.scriptDone, script.result)}</p>}
      </section>

      {result && result.columns.length > 0 && (
        <section class="sql-results" aria-label={t(TEXTS.result)}>
          <ResultGrid columns={result.columns} rows={result.rows} count={count} label={t(TEXTS.result)} />
          <p class="muted">{t(TEXTS.gridHelp)}</p>
        </section>
      )}
      {result && result.state === "done" && result.affected === null && count === 0 && <p class="empty">{t(TEXTS.noRows)}</p>}
    </div>
  );
}
