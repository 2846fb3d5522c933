// The SFTP browser: sign in, then a path bar, a sortable list of the folder's entries (links marked,
// hidden ones on request), the actions on each entry, uploads into the folder shown and downloads into
// a local folder, and the transfer queue with each file's and the whole queue's progress.
import { useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { formatBytes, formatPercent, formatWhen, percent } from "../../../core/format";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ChoiceDialog } from "./ChoiceDialog";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { ProgressBar } from "../../../ui/ProgressBar";
import { PromptDialog } from "./PromptDialog";
import { shown } from "../../../ui/shown";
import { SubmitButton } from "../../../ui/SubmitButton";
import { useAction } from "../../../ui/useAction";
import { VirtualList } from "../../../ui/VirtualList";
import { LoginForm } from "../ssh/LoginForm";
import { titleOf } from "../ssh/model";
import { TEXTS as LOGIN } from "../ssh/texts";
import { crumbsOf, isFinished, kindOf, nextSort, parentOf, permissionsText, sorted, totals, type Entry, type Kind, type QueueItem, type SortKey } from "./model";
import {
  answerConflict,
  cancelItem,
  clearDone,
  download,
  giveUpSignIn,
  list,
  makeFolder,
  remove,
  rename,
  sftpStore,
  signIn,
  signOut,
  upload,
} from "./sftp";
import { ITEM_STATE, TEXTS } from "./texts";
import "./sftp.css";

const KIND_TEXT: Record<Kind, keyof typeof TEXTS> = { dir: "kindDir", link: "kindLink", file: "kindFile", other: "kindOther" };
const KIND_ICON: Record<Kind, string> = { dir: "▸", link: "↪", file: "·", other: "◇" };
const ROW = 38;

function badName(name: string): string | null {
  return !name.trim() || name.includes("/") || name === "." || name === ".." ? t(TEXTS.badName) : null;
}

async function pickFolder(title: string, signal?: AbortSignal): Promise<string | null> {
  const folder = await call("fs_pick_download_dir", { persist: false, title }, { signal });
  return typeof folder === "string" ? folder : null;
}

function PathBar({ path }: { path: string }) {
  const [typed, setTyped] = useState<string | null>(null);
  const go = useAction((signal, to: string) => list(to, signal));
  const id = useId("sftp-path");
  const submit = (e: Event) => {
    e.preventDefault();
    if (typed !== null && typed.trim()) void go.run(typed.trim()).then(() => setTyped(null));
  };
  return (
    <div class="sftp-pathbar">
      <nav aria-label={t(TEXTS.pathBar)}>
        <ol class="crumbs">
          {crumbsOf(path).map((c, i, all) => (
            <li key={c.path}>
              {i === all.length - 1 ? (
                <span aria-current="location">
                  <bdi>{shown(c.name, 60)}</bdi>
                </span>
              ) : (
                <button type="button" class="btn btn-plain btn-small" onClick={() => void go.run(c.path)}>
                  <bdi>{shown(c.name, 60)}</bdi>
                </button>
              )}
            </li>
          ))}
        </ol>
      </nav>
      <form class="row" onSubmit={submit}>
        <label class="visually-hidden" for={id}>
          {t(TEXTS.path)}
        </label>
        <input id={id} type="text" spellcheck={false} value={typed ?? path} aria-describedby={`${id}-error`} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
        <SubmitButton action={{ ...go, run: () => go.run((typed ?? path).trim()) }} label={t(TEXTS.go)} pendingLabel={t(TEXTS.loading)} />
        <button type="button" class="btn btn-plain" aria-disabled={path === "/" ? "true" : undefined} onClick={(e) => pressWhileHeld(path === "/", e) || void go.run(parentOf(path))}>
          {t(TEXTS.up)}
        </button>
      </form>
      <ErrorNote id={`${id}-error`} error={go.error} />
    </div>
  );
}

function EntryRow({ entry, selected, onRename, onRemove }: { entry: Entry; selected: boolean; onRename(e: Entry): void; onRemove(e: Entry): void }) {
  const kind = kindOf(entry);
  const name = shown(entry.name, 80);
  const path = useStore(sftpStore, (v) => v.path);
  const open = useAction((signal) => list(path === "/" ? `/${entry.name}` : `${path}/${entry.name}`, signal));
  const get = useAction(async (signal) => {
    const folder = await pickFolder(t(TEXTS.pickDest), signal);
    if (folder) download([entry], folder);
  });
  const toggle = () =>
    sftpStore.set((v) => {
      const next = new Set(v.selected);
      if (next.has(entry.name)) next.delete(entry.name);
      else next.add(entry.name);
      return { ...v, selected: next };
    });
  const now = Date.now();
  return (
    <div class="sftp-row" data-kind={kind} aria-label={`${name} (${t(TEXTS[KIND_TEXT[kind]])})`}>
      <span class="sftp-check">
        {kind !== "dir" && <input type="checkbox" checked={selected} aria-label={t(TEXTS.select, name)} onChange={toggle} />}
      </span>
      <span class="sftp-name">
        <span class="kind-icon" aria-hidden="true">
          {KIND_ICON[kind]}
        </span>
        {kind === "dir" || kind === "link" ? (
          <button type="button" class="link-button" aria-label={t(TEXTS.open, name)} onClick={() => void open.run()}>
            <bdi>{name}</bdi>
          </button>
        ) : (
          <bdi>{name}</bdi>
        )}
        {kind === "link" && <span class="badge">{t(TEXTS.kindLink)}</span>}
      </span>
      <span class="sftp-size">{kind === "dir" ? "" : formatBytes(entry.size)}</span>
      <span class="sftp-time">{entry.mtime ? formatWhen(new Date(entry.mtime * 1000).toISOString(), now) : ""}</span>
      <span class="sftp-perm mono">{permissionsText(entry.permissions)}</span>
      <span class="row-actions">
        {kind !== "dir" && <ActionButton action={get} label={t(TEXTS.download)} name={t(TEXTS.downloadOf, name)} />}
        <button type="button" class="btn btn-plain btn-small" aria-label={t(TEXTS.renameOf, name)} onClick={() => onRename(entry)}>
          {t(TEXTS.rename)}
        </button>
        <button type="button" class="btn btn-danger btn-small" aria-label={t(TEXTS.removeOf, name)} onClick={() => onRemove(entry)}>
          {t(TEXTS.remove)}
        </button>
      </span>
      <ErrorNote id={`sftp-open-${entry.name}`} error={open.error ?? get.error} />
    </div>
  );
}

const COLUMNS: { key: SortKey; label: keyof typeof TEXTS }[] = [
  { key: "name", label: "colName" },
  { key: "size", label: "colSize" },
  { key: "mtime", label: "colTime" },
  { key: "permissions", label: "colPermissions" },
];

function Listing() {
  const view = useStore(sftpStore, (v) => v);
  const [renaming, setRenaming] = useState<Entry | null>(null);
  const [removing, setRemoving] = useState<Entry | null>(null);
  const removeAction = useAction((signal) => (removing ? remove(removing, signal) : Promise.resolve()));
  const entries = view.entries ? sorted(view.entries, view.sort, view.showHidden) : [];
  const where = shown(view.path, 120);
  return (
    <section class="sftp-listing" aria-labelledby="sftp-list-title" aria-busy={view.loading ? "true" : undefined}>
      <h3 id="sftp-list-title" class="visually-hidden">
        {t(TEXTS.list, where)}
      </h3>
      <div class="sftp-head" role="group" aria-label={t(TEXTS.list, where)}>
        <span class="sftp-check" />
        {COLUMNS.map((c) => {
          const on = view.sort.key === c.key;
          const dir = on ? (view.sort.ascending ? t(TEXTS.ascending) : t(TEXTS.descending)) : "";
          return (
            <button
              key={c.key}
              type="button"
              class={`sort sftp-col-${c.key}`}
              aria-pressed={on ? "true" : "false"}
              aria-label={`${t(TEXTS.sortBy, t(TEXTS[c.label]))}${on ? `, ${dir}` : ""}`}
              onClick={() => sftpStore.set((v) => ({ ...v, sort: nextSort(v.sort, c.key) }))}
            >
              {t(TEXTS[c.label])}
              {on && <span aria-hidden="true">{view.sort.ascending ? " ▲" : " ▼"}</span>}
            </button>
          );
        })}
        <span />
      </div>
      {view.loading && !view.entries && <p class="muted">{t(TEXTS.loading)}</p>}
      <ErrorNote id="sftp-list-error" error={view.listError} />
      {view.entries && entries.length === 0 && <p class="empty">{view.entries.length > 0 ? t(TEXTS.onlyHidden) : t(TEXTS.emptyFolder)}</p>}
      {entries.length > 0 && (
        <VirtualList
          items={entries}
          rowHeight={ROW}
          height={440}
          fitRows
          label={t(TEXTS.list, where)}
          keyOf={(e) => e.name}
          row={(e) => <EntryRow entry={e} selected={view.selected.has(e.name)} onRename={setRenaming} onRemove={(x) => { removeAction.clear(); setRemoving(x); }} />}
        />
      )}
      <PromptDialog
        open={renaming !== null}
        title={renaming ? t(TEXTS.renameOf, shown(renaming.name, 60)) : ""}
        label={t(TEXTS.newName)}
        initial={renaming?.name ?? ""}
        submitLabel={t(TEXTS.rename)}
        pendingLabel={t(TEXTS.renaming)}
        check={badName}
        onSubmit={(to, signal) => (renaming ? rename(renaming.name, to, signal) : Promise.resolve())}
        onClose={() => setRenaming(null)}
      />
      <ConfirmDialog
        open={removing !== null}
        title={removing ? t(TEXTS.removeTitle, shown(removing.name, 60)) : ""}
        confirmLabel={t(TEXTS.remove)}
        danger
        onConfirm={() => void removeAction.run().then(() => setRemoving(null))}
        onCancel={() => setRemoving(null)}
      >
        <p>{removing && kindOf(removing) === "dir" ? t(TEXTS.removeDir) : t(TEXTS.removeFile)}</p>
        <ErrorNote id="sftp-remove-error" error={removeAction.error} />
      </ConfirmDialog>
    </section>
  );
}

function UploadForm({ onDone }: { onDone(): void }) {
  const [paths, setPaths] = useState("");
  const [bad, setBad] = useState(false);
  const id = useId("sftp-up");
  const start = useAction(async () => {
    upload(paths.split("\n").map((p) => p.trim()).filter(Boolean));
    setPaths("");
    onDone();
  });
  const choose = useAction(async (signal) => {
    const folder = await pickFolder(t(LOGIN.pickFolderTitle), signal);
    if (folder) setPaths((p) => (p && !p.endsWith("\n") ? `${p}\n` : p) + folder.replace(/\/+$/, "") + "/");
  });
  const submit = (e: Event) => {
    e.preventDefault();
    const ok = paths.split("\n").some((p) => p.trim());
    setBad(!ok);
    if (ok) void start.run();
  };
  return (
    <form class="card sftp-upload" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h3 id={`${id}-title`}>{t(TEXTS.uploadTitle)}</h3>
      <label for={id}>{t(TEXTS.uploadPaths)}</label>
      <textarea id={id} rows={3} spellcheck={false} value={paths} aria-invalid={bad ? "true" : undefined} aria-describedby={`${id}-where ${id}-error`} onInput={(e) => setPaths((e.target as HTMLTextAreaElement).value)} />
      <p id={`${id}-where`} class="why">
        {t(TEXTS.uploadWhere)}
      </p>
      <div class="row">
        <SubmitButton action={start} label={t(TEXTS.upload)} pendingLabel={t(TEXTS.upload)} />
        <ActionButton action={choose} label={t(LOGIN.pickFolder)} />
      </div>
      <ErrorNote id={`${id}-error`} error={bad ? { message: t(TEXTS.needPaths), hint: null, code: "bad_paths" } : start.error} />
    </form>
  );
}

function QueueRow({ item }: { item: QueueItem }) {
  const name = shown(item.name, 80);
  const cancel = useAction(() => cancelItem(item.id));
  const p = item.total ? percent(item.done, item.total) : null;
  return (
    <div class="sftp-item" data-state={item.state} aria-label={`${item.direction === "up" ? "↑" : "↓"} ${name}: ${t(ITEM_STATE[item.state])}`}>
      <div class="transfer-head">
        <span class="kind-icon" aria-hidden="true">
          {item.direction === "up" ? "↑" : "↓"}
        </span>
        <bdi class="name">{name}</bdi>
        <span class={`state state-${item.state}`}>{t(ITEM_STATE[item.state])}</span>
      </div>
      <p class="muted path">
        <bdi>{t(TEXTS.to, shown(item.direction === "up" ? item.remote : item.local, 200))}</bdi>
      </p>
      {item.state === "running" && <ProgressBar label={name} value={p} />}
      <p class="figures">
        {item.total !== null ? t(TEXTS.of, formatBytes(item.done), formatBytes(item.total)) : formatBytes(item.done)}
        {p !== null && ` · ${formatPercent(p)}`}
      </p>
      <ErrorNote id={`${item.id}-error`} error={item.error} />
      {!isFinished(item) && <ActionButton action={cancel} label={t(TEXTS.cancel)} name={t(TEXTS.cancelOf, name)} kind="danger" />}
    </div>
  );
}

function Queue() {
  const queue = useStore(sftpStore, (v) => v.queue);
  const sum = totals(queue);
  const p = sum.total ? percent(sum.done, sum.total) : null;
  return (
    <section class="card sftp-queue" aria-labelledby="sftp-queue-title">
      <h3 id="sftp-queue-title">{t(TEXTS.queue)}</h3>
      {queue.length === 0 ? (
        <p class="muted">{t(TEXTS.queueEmpty)}</p>
      ) : (
        <>
          {sum.files > 0 && (
            <>
              <p class="figures" role="status">
                {t(TEXTS.queueTotals, sum.finished, sum.files, sum.total !== null ? t(TEXTS.of, formatBytes(sum.done), formatBytes(sum.total)) : formatBytes(sum.done))}
                {p !== null && ` · ${formatPercent(p)}`}
                {sum.failed > 0 && ` · ${t(TEXTS.failedCount, sum.failed)}`}
              </p>
              <ProgressBar label={t(TEXTS.queueBar)} value={p} />
            </>
          )}
          <ul class="transfers" aria-label={t(TEXTS.queue)}>
            {queue.map((i) => (
              <li key={i.id}>
                <QueueRow item={i} />
              </li>
            ))}
          </ul>
          <button type="button" class="btn btn-plain" onClick={clearDone}>
            {t(TEXTS.clearDone)}
          </button>
        </>
      )}
    </section>
  );
}

function Browser() {
  const view = useStore(sftpStore, (v) => v);
  const [folderOpen, setFolderOpen] = useState(false);
  const [uploading, setUploading] = useState(false);
  const out = useAction(() => signOut());
  const reload = useAction((signal) => list(view.path, signal));
  const getSelected = useAction(async (signal) => {
    const chosen = (view.entries ?? []).filter((e) => view.selected.has(e.name));
    const folder = await pickFolder(t(TEXTS.pickDest), signal);
    if (folder) download(chosen, folder);
  });
  const q = view.question;
  const who = view.login ? shown(titleOf(view.login), 80) : "";
  return (
    <div class="sftp-browser">
      <div class="term-bar">
        <span class="state state-term-open" role="status">
          <span class="state-dot" aria-hidden="true" />
          {t(TEXTS.connected)}
        </span>
        <bdi class="term-title">{who}</bdi>
        <ActionButton action={out} label={t(TEXTS.signOut)} kind="danger" />
      </div>
      <PathBar path={view.path} />
      <div class="toolbar">
        <ActionButton action={reload} label={t(TEXTS.refresh)} />
        <label class="check">
          <input type="checkbox" checked={view.showHidden} onChange={(e) => sftpStore.set((v) => ({ ...v, showHidden: (e.target as HTMLInputElement).checked }))} />
          {t(TEXTS.hidden)}
        </label>
        <button type="button" class="btn btn-plain" onClick={() => setFolderOpen(true)}>
          {t(TEXTS.newFolder)}
        </button>
        <button type="button" class="btn btn-plain" aria-expanded={uploading ? "true" : "false"} onClick={() => setUploading((u) => !u)}>
          {t(TEXTS.upload)}
        </button>
        {view.selected.size > 0 && <ActionButton action={getSelected} label={t(TEXTS.downloadSelected, view.selected.size)} kind="primary" />}
      </div>
      {uploading && <UploadForm onDone={() => setUploading(false)} />}
      <Listing />
      <Queue />
      <PromptDialog
        open={folderOpen}
        title={t(TEXTS.newFolder)}
        label={t(TEXTS.folderName)}
        initial=""
        submitLabel={t(TEXTS.make)}
        pendingLabel={t(TEXTS.making)}
        check={badName}
        onSubmit={(name, signal) => makeFolder(name.trim(), signal)}
        onClose={() => setFolderOpen(false)}
      />
      <ChoiceDialog
        open={q !== null}
        title={q ? t(TEXTS.conflictTitle, shown(q.name, 60)) : ""}
        choices={[
          { value: "overwrite", label: t(TEXTS.overwrite), disabledWhy: q && !q.canOverwrite ? t(TEXTS.noLocalOverwrite) : null },
          { value: "rename", label: t(TEXTS.renameCopy) },
          { value: "skip", label: t(TEXTS.skip) },
        ]}
        allLabel={t(TEXTS.applyAll)}
        onChoose={(d, all) => answerConflict(d, all)}
        onCancel={() => answerConflict(null, false)}
      >
        <p>{q?.direction === "up" ? t(TEXTS.conflictUp) : t(TEXTS.conflictDown)}</p>
      </ChoiceDialog>
    </div>
  );
}

export function SftpTool() {
  const phase = useStore(sftpStore, (v) => v.phase);
  if (phase === "open") return <Browser />;
  return (
    <div class="sftp-tool">
      <p class="empty">{t(TEXTS.empty)}</p>
      <LoginForm title={t(TEXTS.signIn)} submitLabel={t(TEXTS.connect)} pendingLabel={t(TEXTS.connecting)} onSubmit={(login, secret) => signIn(login, secret)} onGiveUp={giveUpSignIn} />
    </div>
  );
}

