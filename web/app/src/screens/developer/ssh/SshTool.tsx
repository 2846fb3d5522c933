// The SSH terminal tool: a tab per session beside the tab of a new connection. A session's tab shows its
// phase (connecting, the server-key question, signed in, disconnected with the reason), what can be
// done now (reconnect, disconnect, close), the terminal itself and its search.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { LoginForm } from "./LoginForm";
import { pastedLines, titleOf, type Phase, type Session } from "./model";
import { SEARCH_DECORATIONS } from "./terminal";
import {
  answerPaste,
  choose,
  clearNotice,
  closeTab,
  disconnect,
  dismissLink,
  factsOf,
  factsStore,
  handleOf,
  openSession,
  pasteClipboard,
  reconnect,
  sshStore,
} from "./ssh";
import { TEXTS } from "./texts";
import "./ssh.css";

const NEW = "new";

const PHASE: Record<Phase, keyof typeof TEXTS> = {
  connecting: "phaseConnecting",
  open: "phaseOpen",
  closed: "phaseClosed",
  failed: "phaseFailed",
};

function HostKeyNote({ session }: { session: Session }) {
  const q = session.question;
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!q) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [q?.requestId]);
  if (!q) return null;
  const left = Math.max(0, Math.round((q.expiresAt - now) / 1000));
  return (
    <div class={`notice host-key${q.previous ? " host-key-changed" : ""}`} role="status">
      <p>{t(TEXTS.hostKeyAsked)}</p>
      {q.previous && <p class="warning">{t(TEXTS.hostKeyChanged)}</p>}
      <dl class="facts">
        <dt>{t(TEXTS.keyType)}</dt>
        <dd>
          <bdi>{shown(q.keyType, 40)}</bdi>
        </dd>
        {q.previous && (
          <>
            <dt>{t(TEXTS.savedFingerprint)}</dt>
            <dd class="mono">
              <bdi>{shown(q.previous, 80)}</bdi>
            </dd>
          </>
        )}
        <dt>{t(TEXTS.fingerprint)}</dt>
        <dd class="mono">
          <bdi>{shown(q.fingerprint, 80)}</bdi>
        </dd>
      </dl>
      {q.expiresAt > 0 && <p class="why">{t(TEXTS.hostKeyLeft, left)}</p>}
    </div>
  );
}

function SearchBar({ id, onClose }: { id: string; onClose(): void }) {
  const [query, setQuery] = useState("");
  const facts = useStore(factsStore, (all) => factsOf(all, id));
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const find = (forward: boolean) => {
    const handle = handleOf(id);
    if (!handle || !query) return;
    const options = { decorations: SEARCH_DECORATIONS };
    if (forward) handle.search.findNext(query, options);
    else handle.search.findPrevious(query, options);
  };
  const close = () => {
    handleOf(id)?.search.clearDecorations();
    onClose();
  };
  const s = facts.search;
  const count = !query || !s ? "" : s.count === 0 ? t(TEXTS.searchNone) : s.index < 0 ? t(TEXTS.searchMany, s.count) : t(TEXTS.searchCount, s.index + 1, s.count);
  return (
    <form
      class="term-search"
      role="search"
      aria-label={t(TEXTS.search)}
      onSubmit={(e) => {
        e.preventDefault();
        find(true);
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          close();
        }
      }}
    >
      <input
        ref={input}
        type="search"
        aria-label={t(TEXTS.search)}
        value={query}
        onInput={(e) => {
          const v = (e.target as HTMLInputElement).value;
          setQuery(v);
          if (v) handleOf(id)?.search.findNext(v, { decorations: SEARCH_DECORATIONS, incremental: true });
          else handleOf(id)?.search.clearDecorations();
        }}
      />
      <button type="button" class="btn btn-plain btn-small" onClick={() => find(false)}>
        {t(TEXTS.searchPrev)}
      </button>
      <button type="submit" class="btn btn-plain btn-small">
        {t(TEXTS.searchNext)}
      </button>
      <span class="search-count" role="status">
        {count}
      </span>
      <button type="button" class="btn btn-plain btn-small" onClick={close}>
        {t(TEXTS.searchClose)}
      </button>
    </form>
  );
}

function TerminalPane({ session }: { session: Session }) {
  const box = useRef<HTMLDivElement>(null);
  const facts = useStore(factsStore, (all) => factsOf(all, session.id));
  const [searching, setSearching] = useState(false);
  const [confirmClose, setConfirmClose] = useState(false);
  const name = shown(titleOf(session.login), 80);
  const stop = useAction(() => disconnect(session.id));
  const again = useAction(async () => reconnect(session.id));
  const openLink = useAction(() => call("app_open_url", { url: facts.link ?? "" }));

  useLayoutEffect(() => {
    const handle = handleOf(session.id);
    if (!handle || !box.current) return;
    handle.attach(box.current);
    return () => handle.detach();
  }, [session.id]);
  // Typing goes to the terminal whenever its tab is shown.
  useEffect(() => handleOf(session.id)?.focus(), [session.id]);
  useEffect(() => {
    if (!facts.notice) return;
    const timer = setTimeout(() => clearNotice(session.id), 4000);
    return () => clearTimeout(timer);
  }, [facts.notice]);

  const onKey = (e: KeyboardEvent) => {
    if (!e.ctrlKey || !e.shiftKey || e.altKey) return;
    const key = e.key.toLowerCase();
    if (key === "f") {
      e.preventDefault();
      setSearching(true);
    } else if (key === "v") {
      e.preventDefault();
      void pasteClipboard(session.id);
    } else if (key === "c") {
      e.preventDefault();
      const handle = handleOf(session.id);
      if (handle?.term.hasSelection()) void navigator.clipboard.writeText(handle.term.getSelection()).catch(() => {});
    }
  };

  const live = session.phase === "open" || session.phase === "connecting";
  const ended = session.phase === "closed" ? (session.ended === "user" ? t(TEXTS.endedByUser) : t(TEXTS.endedByServer)) : null;
  const lines = facts.paste ? pastedLines(facts.paste) : 0;
  return (
    <div class="terminal-pane" data-phase={session.phase} data-renderer={facts.renderer ?? undefined}>
      <div class="term-bar">
        <span class={`state state-term-${session.phase}`} role="status" aria-label={`${name}: ${t(TEXTS[PHASE[session.phase]])}`}>
          <span class="state-dot" aria-hidden="true" />
          {t(TEXTS[PHASE[session.phase]])}
        </span>
        <bdi class="term-title">{name}</bdi>
        {facts.holding && <span class="why held">{t(TEXTS.held)}</span>}
        <span class="term-tools">
          {session.phase === "open" && <ActionButton action={stop} label={t(TEXTS.disconnect)} name={t(TEXTS.disconnectOf, name)} kind="danger" />}
          {session.phase === "connecting" && <ActionButton action={stop} label={t(TEXTS.stopConnecting)} />}
          {(session.phase === "closed" || session.phase === "failed") && <ActionButton action={again} label={t(TEXTS.reconnect)} name={t(TEXTS.reconnectOf, name)} kind="primary" />}
          <button type="button" class="btn btn-plain" aria-pressed={searching ? "true" : "false"} onClick={() => setSearching((s) => !s)}>
            {t(TEXTS.searchOpen)}
          </button>
          <label class="check renderer-switch">
            <input
              type="checkbox"
              checked={facts.renderer === "webgl"}
              disabled={facts.webglLost}
              onChange={(e) => handleOf(session.id)?.useRenderer((e.target as HTMLInputElement).checked)}
            />
            {t(TEXTS.webgl)}
          </label>
          <button type="button" class="btn btn-plain" aria-label={t(TEXTS.closeTabOf, name)} onClick={() => (live ? setConfirmClose(true) : void closeTab(session.id))}>
            {t(TEXTS.closeTab)}
          </button>
        </span>
      </div>
      <HostKeyNote session={session} />
      {session.phase === "failed" && session.error && <ErrorNote id={`${session.id}-error`} error={session.error} />}
      {ended && (
        <p class="reason" role="status">
          {ended}
        </p>
      )}
      {facts.webglLost && <p class="why">{t(TEXTS.webglLost)}</p>}
      {facts.inputError && (
        <p class="error-note" role="alert">
          {facts.inputError}
        </p>
      )}
      {searching && <SearchBar id={session.id} onClose={() => { setSearching(false); handleOf(session.id)?.focus(); }} />}
      <div class="terminal-box" ref={box} role="group" aria-label={t(TEXTS.terminalOf, name)} onKeyDown={onKey} />
      <p class="why term-keys">
        {t(TEXTS.keys)}
        {facts.notice && (
          <span class="term-notice" role="status">
            {" "}
            {facts.notice}
          </span>
        )}
      </p>
      <ConfirmDialog open={lines > 0} title={t(TEXTS.pasteTitle, lines)} confirmLabel={t(TEXTS.pasteConfirm)} onConfirm={() => answerPaste(session.id, true)} onCancel={() => answerPaste(session.id, false)}>
        <p>{t(TEXTS.pasteBody)}</p>
        <pre class="paste-preview">{facts.paste ? shown(facts.paste, 4000) : ""}</pre>
      </ConfirmDialog>
      <ConfirmDialog open={facts.link !== null} title={t(TEXTS.linkTitle)} confirmLabel={t(TEXTS.linkOpen)} onConfirm={() => { void openLink.run(); dismissLink(session.id); }} onCancel={() => dismissLink(session.id)}>
        <p>{t(TEXTS.linkBody)}</p>
        <p class="mono link-preview">
          <bdi>{facts.link ? shown(facts.link, 2000) : ""}</bdi>
        </p>
        <button type="button" class="btn btn-plain" onClick={() => { void navigator.clipboard.writeText(facts.link ?? "").catch(() => {}); dismissLink(session.id); }}>
          {t(TEXTS.linkCopy)}
        </button>
      </ConfirmDialog>
      <ErrorNote id={`${session.id}-link-error`} error={openLink.error} />
      <ConfirmDialog open={confirmClose} title={t(TEXTS.closeTabOf, name)} confirmLabel={t(TEXTS.closeTab)} danger onConfirm={() => { setConfirmClose(false); void closeTab(session.id); }} onCancel={() => setConfirmClose(false)}>
        <p>{t(TEXTS.closeBody)}</p>
      </ConfirmDialog>
    </div>
  );
}

export function SshTool() {
  const view = useStore(sshStore, (v) => v);
  const active = view.active ?? NEW;
  const tabs = [...view.sessions.map((s) => s.id), NEW];
  const onKey = (e: KeyboardEvent) => {
    const at = tabs.indexOf(active);
    const to: Record<string, number> = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 };
    if (!(e.key in to)) return;
    e.preventDefault();
    const next = tabs[(to[e.key] + tabs.length) % tabs.length];
    choose(next === NEW ? null : next);
    document.getElementById(`ssh-tab-${next}`)?.focus();
  };
  const current = view.sessions.find((s) => s.id === active) ?? null;
  return (
    <div class="ssh-tool">
      <div class="tabs session-tabs" role="tablist" aria-label={t(TEXTS.sessions)} onKeyDown={onKey}>
        {view.sessions.map((s) => (
          <button
            key={s.id}
            id={`ssh-tab-${s.id}`}
            type="button"
            role="tab"
            class="tab"
            data-phase={s.phase}
            aria-selected={s.id === active ? "true" : "false"}
            aria-controls="ssh-panel"
            tabIndex={s.id === active ? 0 : -1}
            onClick={() => choose(s.id)}
          >
            <span class="state-dot" aria-hidden="true" />
            <bdi>{shown(titleOf(s.login), 40)}</bdi>
          </button>
        ))}
        <button id={`ssh-tab-${NEW}`} type="button" role="tab" class="tab" aria-selected={active === NEW ? "true" : "false"} aria-controls="ssh-panel" tabIndex={active === NEW ? 0 : -1} onClick={() => choose(null)}>
          + {t(TEXTS.newSession)}
        </button>
      </div>
      <div id="ssh-panel" role="tabpanel" aria-labelledby={`ssh-tab-${active}`}>
        {current ? (
          <TerminalPane key={current.id} session={current} />
        ) : (
          <>
            {view.sessions.length === 0 && <p class="empty">{t(TEXTS.empty)}</p>}
            <LoginForm
              title={t(TEXTS.newSession)}
              submitLabel={t(TEXTS.connect)}
              pendingLabel={t(TEXTS.connecting)}
              onSubmit={async (login, secret) => openSession(login, secret)}
            />
          </>
        )}
      </div>
    </div>
  );
}
