// git: clone a repository of the service into a folder the person picks, with its progress and a Cancel
// that works while the server stalls, or add a clone already on disk; then each local clone's status,
// commit, fetch, pull and push.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { type Shown } from "../../../core/errors";
import { t } from "../../../core/i18n";
import { ActionButton } from "../../../ui/ActionButton";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { CloneCard } from "./CloneCard";
import { clonesOf, nameFromUrl, type Clone } from "./model";
import { GitProgress, newOpId, useGitProgress } from "./progress";
import { TEXTS } from "./texts";
import { isCanceled, userToken } from "./token";

export function GitPanel() {
  const base = useId("git");
  const [url, setUrl] = useState("");
  const [name, setName] = useState("");
  const [nameTouched, setNameTouched] = useState(false);
  const [repoId, setRepoId] = useState("1");
  const [branch, setBranch] = useState("");
  const [formError, setFormError] = useState<Shown | null>(null);
  const [opId, setOpId] = useState<string | null>(null);
  const [clones, setClones] = useState<Clone[]>([]);
  const { progress, speed } = useGitProgress(opId);

  const list = useAction(async (signal) => {
    const answer = clonesOf(await call("git_local_list", {}, { signal }));
    setClones(answer);
    return answer.length;
  });
  useEffect(() => void list.run(), []);

  const clone = useAction(async (signal) => {
    const id = Number(repoId);
    if (!url.trim() || !name.trim()) return setFormError({ message: t(TEXTS.needUrl), hint: null, code: "missing" }), null;
    if (!Number.isSafeInteger(id)) return setFormError({ message: t(TEXTS.badRepoId), hint: null, code: "repo_id" }), null;
    setFormError(null);
    const token = await userToken(signal);
    const op = newOpId("clone");
    setOpId(op);
    // Cancel ends the clone itself (its folder is removed); the control waits for that end.
    const stop = () => void call("git_cancel", { opId: op }).catch(() => {});
    signal.addEventListener("abort", stop, { once: true });
    try {
      const entry = await call("git_clone", {
        repoId: id,
        url: url.trim(),
        name: name.trim(),
        token,
        opId: op,
        title: t(TEXTS.cloneTitle),
        ...(branch.trim() ? { defaultBranch: branch.trim() } : {}),
      });
      void list.run();
      return entry === null ? "notPicked" : (entry as Clone).path;
    } catch (e) {
      if (signal.aborted && isCanceled(e)) return "cancelled";
      throw e;
    } finally {
      signal.removeEventListener("abort", stop);
      setOpId(null);
    }
  });
  // A clone made earlier (or by another program) joins the list once its origin is this repository's.
  const link = useAction(async (signal) => {
    const id = Number(repoId);
    if (!url.trim()) return setFormError({ message: t(TEXTS.needLinkUrl), hint: null, code: "missing" }), null;
    if (!Number.isSafeInteger(id)) return setFormError({ message: t(TEXTS.badRepoId), hint: null, code: "repo_id" }), null;
    setFormError(null);
    const entry = await call("git_link_existing", { repoId: id, url: url.trim(), title: t(TEXTS.linkTitle) }, { signal });
    if (entry === null) return "notPicked";
    void list.run();
    return (entry as Clone).path;
  });
  const f = (k: string) => `${base}-${k}`;
  const cloning = clone.state === "pending";
  const linking = link.state === "pending";

  return (
    <div class="git-tool" role="region" aria-label={t(TEXTS.tool)}>
      <form
        class="card"
        aria-label={t(TEXTS.cloneTitle)}
        onSubmit={(e) => {
          e.preventDefault();
          if (!cloning) void clone.run();
        }}
      >
        <h2>{t(TEXTS.cloneTitle)}</h2>
        <div class="sql-fields">
          <span class="wide">
            <label for={f("url")}>{t(TEXTS.url)}</label>
            <input
              id={f("url")}
              type="url"
              value={url}
              spellcheck={false}
              onInput={(e) => {
                const v = (e.target as HTMLInputElement).value;
                setUrl(v);
                if (!nameTouched) setName(nameFromUrl(v));
              }}
            />
          </span>
          <span>
            <label for={f("name")}>{t(TEXTS.name)}</label>
            <input id={f("name")} type="text" value={name} dir="auto" spellcheck={false} onInput={(e) => { setName((e.target as HTMLInputElement).value); setNameTouched(true); }} />
          </span>
          <span>
            <label for={f("repo")}>{t(TEXTS.repoId)}</label>
            <input id={f("repo")} type="number" value={repoId} onInput={(e) => setRepoId((e.target as HTMLInputElement).value)} />
          </span>
          <span>
            <label for={f("branch")}>{t(TEXTS.branch)}</label>
            <input id={f("branch")} type="text" value={branch} spellcheck={false} onInput={(e) => setBranch((e.target as HTMLInputElement).value)} />
          </span>
        </div>
        <div class="row">
          <button type="submit" class="btn btn-primary" {...held(cloning)} aria-describedby={f("clone-err")} onClick={(e) => pressWhileHeld(cloning, e)}>
            {cloning ? t(TEXTS.cloning) : t(TEXTS.clone)}
          </button>
          {cloning && (
            <button type="button" class="btn" onClick={() => clone.cancel()}>
              {t(TEXTS.cancel)}
            </button>
          )}
          <button type="button" class="btn" {...held(linking)} aria-disabled={cloning || linking ? "true" : undefined} aria-describedby={f("link-err")} onClick={(e) => pressWhileHeld(cloning || linking, e) || void link.run()}>
            {linking ? t(TEXTS.linking) : t(TEXTS.linkExisting)}
          </button>
          {linking && (
            <button type="button" class="btn btn-plain btn-small" onClick={() => link.cancel()}>
              {t(TEXTS.cancel)}
            </button>
          )}
        </div>
        {cloning && <GitProgress progress={progress} speed={speed} label={t(TEXTS.cloning)} />}
        <ErrorNote id={f("clone-err")} error={formError ?? clone.error} />
        <ErrorNote id={f("link-err")} error={link.error} />
        {link.state === "done" && link.result === "notPicked" && <p role="status">{t(TEXTS.linkNotPicked)}</p>}
        {link.state === "done" && typeof link.result === "string" && link.result !== "notPicked" && (
          <p role="status">
            {t(TEXTS.linked)}
            <bdi>{shown(link.result, 200)}</bdi>
          </p>
        )}
        {clone.state === "done" && clone.result === "cancelled" && <p role="status">{t(TEXTS.cancelled)}</p>}
        {clone.state === "done" && clone.result === "notPicked" && <p role="status">{t(TEXTS.notPicked)}</p>}
        {clone.state === "done" && typeof clone.result === "string" && clone.result !== "notPicked" && clone.result !== "cancelled" && (
          <p role="status">
            {t(TEXTS.cloned)}
            <bdi>{shown(clone.result, 200)}</bdi>
          </p>
        )}
      </form>

      <section class="card" aria-labelledby={f("clones")}>
        <div class="row">
          <h2 id={f("clones")}>{t(TEXTS.clones)}</h2>
          <ActionButton action={list} label={t(TEXTS.refresh)} pendingLabel={t(TEXTS.refreshing)} />
        </div>
        {clones.length === 0 ? (
          <p class="empty">{t(TEXTS.noClones)}</p>
        ) : (
          <ul class="plain-list git-clones" aria-label={t(TEXTS.clones)}>
            {clones.map((c) => (
              <CloneCard key={`${c.repoId}:${c.path}`} clone={c} onForgotten={() => void list.run()} />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}
