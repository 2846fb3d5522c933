// Archives: list what one holds, extract it into a folder the person picks, pack files into a new one.
// The archive commands answer when their work has ended; meanwhile the control shows it is under way.
import { useState } from "preact/hooks";
import { call } from "../../core/bridge";
import { formatBytes } from "../../core/format";
import { t } from "../../core/i18n";
import { Store, useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ErrorNote } from "../../ui/ErrorNote";
import { useId } from "../../ui/ids";
import { ProgressBar } from "../../ui/ProgressBar";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { VirtualList } from "../../ui/VirtualList";
import { TEXTS } from "./texts";

// The archive shown: set here by typing, or by a finished download's "show the archive".
export const archivePathStore = new Store<string>("");

interface Entry {
  readonly name: string;
  readonly size: number;
  readonly isDir: boolean;
}

export function ArchivePanel() {
  const path = useStore(archivePathStore, (p) => p);
  const [entries, setEntries] = useState<readonly Entry[] | null>(null);
  const [items, setItems] = useState("");
  const [format, setFormat] = useState<"zip" | "tar.gz">("zip");
  const [missing, setMissing] = useState<"path" | "items" | null>(null);
  const pathId = useId("archive-path");
  const itemsId = useId("archive-items");
  const list = useAction(async (signal) => {
    if (!path.trim()) {
      setMissing("path");
      return null;
    }
    setMissing(null);
    const answer = (await call("archive_list", { path: path.trim() }, { signal })) as Entry[];
    setEntries(answer);
    return answer.length;
  });
  const extract = useAction(async (signal) => {
    if (!path.trim()) {
      setMissing("path");
      return null;
    }
    setMissing(null);
    const dest = await call("fs_pick_download_dir", { persist: false, title: t(TEXTS.extract) }, { signal });
    if (dest === null) return null;
    const count = await call("archive_extract", { path: path.trim(), dest: String(dest) }, { signal });
    return { count: Number(count), dest: String(dest) };
  });
  const create = useAction(async (signal) => {
    const paths = items.split("\n").map((l) => l.trim()).filter(Boolean);
    if (paths.length === 0) {
      setMissing("items");
      return null;
    }
    setMissing(null);
    const output = await call("fs_pick_save_file", { title: t(TEXTS.saveTitle), defaultName: format === "zip" ? "arsiv.zip" : "arsiv.tar.gz" }, { signal });
    if (output === null) return null;
    await call("archive_create", { format, output: String(output), items: paths }, { signal });
    return String(output);
  });
  const extracted = extract.state === "done" && extract.result ? (extract.result as { count: number; dest: string }) : null;
  return (
    <section class="card" aria-labelledby="archives-title">
      <h2 id="archives-title">{t(TEXTS.archives)}</h2>
      <label for={pathId}>{t(TEXTS.archivePath)}</label>
      <input id={pathId} type="text" value={path} dir="auto" aria-invalid={missing === "path" ? "true" : undefined} onInput={(e) => archivePathStore.set((e.target as HTMLInputElement).value)} />
      <ErrorNote id={`${pathId}-missing`} error={missing === "path" ? { message: t(TEXTS.needPath), hint: null, code: "missing" } : null} />
      <div class="row">
        <ActionButton action={list} label={t(TEXTS.list_)} pendingLabel={t(TEXTS.listing)} />
        <ActionButton action={extract} label={t(TEXTS.extract)} pendingLabel={t(TEXTS.extracting)} />
      </div>
      {(list.state === "pending" || extract.state === "pending") && <ProgressBar label={list.state === "pending" ? t(TEXTS.listing) : t(TEXTS.extracting)} value={null} />}
      {extracted && (
        <p role="status">{t(TEXTS.extracted, extracted.count, shown(extracted.dest, 200))}</p>
      )}
      {entries && (
        <>
          <p role="status">{t(TEXTS.entries, entries.length)}</p>
          <VirtualList
            items={entries}
            rowHeight={28}
            height={Math.min(280, Math.max(28, entries.length * 28))}
            label={t(TEXTS.entriesList)}
            keyOf={(e) => e.name}
            row={(e) => (
              <span class="entry">
                <bdi>{shown(e.name, 200)}</bdi>
                <span class="muted">{e.isDir ? t(TEXTS.folder) : formatBytes(e.size)}</span>
              </span>
            )}
          />
        </>
      )}
      <h3>{t(TEXTS.create)}</h3>
      <label for={itemsId}>{t(TEXTS.items)}</label>
      <textarea id={itemsId} rows={3} dir="auto" value={items} aria-invalid={missing === "items" ? "true" : undefined} onInput={(e) => setItems((e.target as HTMLTextAreaElement).value)} />
      <ErrorNote id={`${itemsId}-missing`} error={missing === "items" ? { message: t(TEXTS.needItems), hint: null, code: "missing" } : null} />
      <fieldset class="row">
        <legend>{t(TEXTS.format)}</legend>
        {(["zip", "tar.gz"] as const).map((f) => (
          <label key={f} class="check">
            <input type="radio" name="archive-format" value={f} checked={format === f} onChange={() => setFormat(f)} />
            {f}
          </label>
        ))}
      </fieldset>
      <ActionButton action={create} label={t(TEXTS.create)} pendingLabel={t(TEXTS.creating)} />
      {create.state === "pending" && <ProgressBar label={t(TEXTS.creating)} value={null} />}
      {create.state === "done" && typeof create.result === "string" && <p role="status">{t(TEXTS.created, shown(create.result, 200))}</p>}
    </section>
  );
}
