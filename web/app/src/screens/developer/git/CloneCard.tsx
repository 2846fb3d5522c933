// One local clone: its status (branch, ahead and behind, changed files, each file's changes shown when
// it is picked), commit, fetch, pull and push with their progress and a Cancel that ends the transfer,
// and its folder opened in the file manager.
import { useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { type Shown } from "../../../core/errors";
import { t, type Text } from "../../../core/i18n";
import { ActionButton } from "../../../ui/ActionButton";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction, type Action } from "../../../ui/useAction";
import { VirtualList } from "../../../ui/VirtualList";
import { FileDiffView } from "./FileDiffView";
import { fileDiffOf, statusOf, type ChangedFile, type Clone, type FileDiff, type Status } from "./model";
import { GitProgress, newOpId, useGitProgress } from "./progress";
import { TEXTS } from "./texts";
import { isCanceled, userToken } from "./token";

const tx = TEXTS as Record<string, Text>;

type TransferKind = "fetch" | "pull" | "push";

// A transfer (fetch, pull or push) whose wait, once stopped, cancels the operation itself.
function useTransfer(kind: TransferKind, clone: Clone, onDone: (answer: unknown) => void) {
  const [opId, setOpId] = useState<string | null>(null);
  const progress = useGitProgress(opId);
  const action = useAction(async (signal) => {
    const token = await userToken(signal);
    const op = newOpId(kind);
    setOpId(op);
    const stop = () => void call("git_cancel", { opId: op }).catch(() => {});
    signal.addEventListener("abort", stop, { once: true });
    try {
      const args = { repoId: clone.repoId, path: clone.path, token, opId: op };
      // Stopping the wait cancels the transfer; the control waits for its end.
      const answer = await call(kind === "fetch" ? "git_fetch" : kind === "pull" ? "git_pull" : "git_push", args);
      onDone(answer);
      return answer;
    } catch (e) {
      if (signal.aborted && isCanceled(e)) return "cancelled";
      throw e;
    } finally {
      signal.removeEventListener("abort", stop);
      setOpId(null);
    }
  });
  return { action, ...progress };
}

function resultText(kind: TransferKind, action: Action<[]>): string | null {
  if (action.state !== "done" || !action.result) return null;
  if (action.result === "cancelled") return t(TEXTS.cancelled);
  if (kind === "fetch") return t(TEXTS.fetched);
  const r = action.result as Record<string, unknown>;
  if (kind === "push") return t(TEXTS.pushed, String(r.branch ?? ""), String(r.head ?? "").slice(0, 10));
  const key = `pull_${String(r.result)}`;
  return tx[key] ? t(tx[key], Number(r.commits ?? 0)) : String(r.result);
}

// Past this many changed files (a build folder nobody ignored) the list keeps only the rows in view.
const LONG_LIST = 200;

function kindText(kind: string): string {
  return tx[`kind_${kind}`] ? t(tx[`kind_${kind}`]) : kind;
}

function fileName(file: ChangedFile): string {
  return `${shown(file.path, 200)}: ${kindText(file.kind)}`;
}

function FileEntry({ file, onPick }: { file: ChangedFile; onPick: (path: string) => void }) {
  return (
    <>
      <span class={`badge git-kind-${file.kind}`}>{kindText(file.kind)}</span>{" "}
      <button type="button" class="git-file-button" aria-label={t(TEXTS.showDiff, shown(file.path, 200))} onClick={() => onPick(file.path)}>
        <bdi>{shown(file.path, 200)}</bdi>
      </button>
      <span class="muted">
        {file.staged && ` · ${t(TEXTS.staged)}`}
        {file.unstaged && ` · ${t(TEXTS.unstaged)}`}
      </span>
    </>
  );
}

function StatusView({ status, onPick }: { status: Status; onPick: (path: string) => void }) {
  const branch = status.detached ? t(TEXTS.detached) : status.branch ?? "";
  return (
    <div class="git-status">
      <p>
        {t(TEXTS.onBranch)}
        <bdi>{shown(branch, 100)}</bdi>
        {status.unborn && ` · ${t(TEXTS.unborn)}`}
        {" · "}
        {status.upstream ? t(TEXTS.aheadBehind, status.ahead, status.behind) : t(TEXTS.noUpstream)}
      </p>
      {status.files.length === 0 ? (
        <p class="muted">{t(TEXTS.clean)}</p>
      ) : status.files.length >= LONG_LIST ? (
        <VirtualList
          items={status.files}
          rowHeight={32}
          height={384}
          label={t(TEXTS.files)}
          keyOf={(file) => file.path}
          nameOf={fileName}
          row={(file) => (
            <div class="git-file-row">
              <FileEntry file={file} onPick={onPick} />
            </div>
          )}
        />
      ) : (
        <ul class="plain-list git-files" aria-label={t(TEXTS.files)}>
          {status.files.map((file) => (
            <li key={file.path} aria-label={fileName(file)}>
              <FileEntry file={file} onPick={onPick} />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function CloneCard({ clone, onForgotten }: { clone: Clone; onForgotten: () => void }) {
  const base = useId("clone");
  const label = shown(clone.path, 120);
  const [status, setStatus] = useState<Status | null>(null);
  const [message, setMessage] = useState("");
  const [author, setAuthor] = useState("");
  const [email, setEmail] = useState("");
  const [commitError, setCommitError] = useState<Shown | null>(null);
  const [asking, setAsking] = useState(false);
  const [diff, setDiff] = useState<FileDiff | null>(null);
  const read = useAction(async (signal) => {
    const s = statusOf(await call("git_local_status", { repoId: clone.repoId, path: clone.path }, { signal }));
    setStatus(s);
    setDiff(null);
    return s;
  });
  const showDiff = useAction(async (signal, file: string) => {
    const d = fileDiffOf(await call("git_local_diff", { repoId: clone.repoId, path: clone.path, file }, { signal }));
    setDiff(d);
    return d;
  });
  const refresh = () => void read.run();
  // A fetch answers with the status it leaves: the ahead and behind counts against what came.
  const fetchOp = useTransfer("fetch", clone, (answer) => {
    setStatus(statusOf(answer));
    setDiff(null);
  });
  const pull = useTransfer("pull", clone, refresh);
  const push = useTransfer("push", clone, refresh);
  const commit = useAction(async (signal) => {
    if (!message.trim() || !author.trim() || !email.trim()) {
      setCommitError({ message: t(TEXTS.needMessage), hint: null, code: "missing" });
      return null;
    }
    setCommitError(null);
    const id = await call("git_commit", { repoId: clone.repoId, path: clone.path, message, authorName: author.trim(), authorEmail: email.trim() }, { signal });
    setMessage("");
    refresh();
    return id;
  });
  const forget = useAction(async (signal) => {
    await call("git_local_forget", { repoId: clone.repoId, path: clone.path }, { signal });
    onForgotten();
    return true;
  });
  const open = useAction((signal) => call("git_local_open", { repoId: clone.repoId, path: clone.path }, { signal }));
  const f = (k: string) => `${base}-${k}`;
  const fetchText = resultText("fetch", fetchOp.action);
  const pullText = resultText("pull", pull.action);
  const pushText = resultText("push", push.action);

  return (
    <li class="git-clone" aria-label={label}>
      <h3>
        <bdi>{label}</bdi>
      </h3>
      <p class="muted">
        <bdi>{shown(clone.url, 200)}</bdi>
      </p>
      <div class="row">
        <ActionButton action={read} label={t(TEXTS.status)} name={t(TEXTS.statusOf, label)} pendingLabel={t(TEXTS.reading)} />
        <ActionButton action={fetchOp.action} label={t(TEXTS.fetch)} name={t(TEXTS.fetchOf, label)} pendingLabel={t(TEXTS.fetching)} />
        <ActionButton action={pull.action} label={t(TEXTS.pull)} name={t(TEXTS.pullOf, label)} pendingLabel={t(TEXTS.pulling)} />
        <ActionButton action={push.action} label={t(TEXTS.push)} name={t(TEXTS.pushOf, label)} pendingLabel={t(TEXTS.pushing)} />
        <ActionButton action={open} label={t(TEXTS.openFolder)} name={t(TEXTS.openFolderOf, label)} />
        <button type="button" class="btn btn-plain" aria-label={t(TEXTS.forgetOf, label)} onClick={() => setAsking(true)}>
          {t(TEXTS.forget)}
        </button>
      </div>
      {fetchOp.action.state === "pending" && <GitProgress progress={fetchOp.progress} speed={fetchOp.speed} label={t(TEXTS.fetching)} />}
      {pull.action.state === "pending" && <GitProgress progress={pull.progress} speed={pull.speed} label={t(TEXTS.pulling)} />}
      {push.action.state === "pending" && <GitProgress progress={push.progress} speed={push.speed} label={t(TEXTS.pushing)} />}
      {fetchText && <p role="status">{fetchText}</p>}
      {pullText && <p role="status">{pullText}</p>}
      {pushText && <p role="status">{pushText}</p>}
      <ErrorNote id={f("forget-err")} error={forget.error} />
      {status && <StatusView status={status} onPick={(file) => void showDiff.run(file)} />}
      {showDiff.state === "pending" && <p class="muted">{t(TEXTS.diffReading)}</p>}
      <ErrorNote id={f("diff-err")} error={showDiff.error} />
      {diff && <FileDiffView diff={diff} onClose={() => setDiff(null)} />}
      <form
        class="git-commit"
        aria-label={t(TEXTS.commitTitle)}
        onSubmit={(e) => {
          e.preventDefault();
          if (commit.state !== "pending") void commit.run();
        }}
      >
        <label for={f("msg")}>{t(TEXTS.message)}</label>
        <textarea id={f("msg")} rows={2} value={message} dir="auto" onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)} />
        <div class="sql-fields">
          <span>
            <label for={f("author")}>{t(TEXTS.authorName)}</label>
            <input id={f("author")} type="text" value={author} dir="auto" onInput={(e) => setAuthor((e.target as HTMLInputElement).value)} />
          </span>
          <span>
            <label for={f("email")}>{t(TEXTS.authorEmail)}</label>
            <input id={f("email")} type="text" value={email} spellcheck={false} onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
          </span>
        </div>
        <button type="submit" class="btn btn-primary" {...held(commit.state === "pending")} aria-describedby={f("commit-err")} onClick={(e) => pressWhileHeld(commit.state === "pending", e)}>
          {commit.state === "pending" ? t(TEXTS.committing) : t(TEXTS.commit)}
        </button>
        <ErrorNote id={f("commit-err")} error={commitError ?? commit.error} />
        {commit.state === "done" && typeof commit.result === "string" && <p role="status">{t(TEXTS.committed, commit.result.slice(0, 10))}</p>}
      </form>
      <ConfirmDialog
        open={asking}
        title={t(TEXTS.forgetTitle)}
        confirmLabel={t(TEXTS.forget)}
        onConfirm={() => {
          setAsking(false);
          void forget.run();
        }}
        onCancel={() => setAsking(false)}
      >
        <p>{t(TEXTS.forgetBody)}</p>
      </ConfirmDialog>
    </li>
  );
}
