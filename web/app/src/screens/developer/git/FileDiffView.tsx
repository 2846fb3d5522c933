// One changed file's differences: what is staged and what is not, each as its patch with added and
// removed lines marked by colour and by their sign.
import { t } from "../../../core/i18n";
import { shown } from "../../../ui/shown";
import { diffLines, type FileDiff } from "./model";
import { TEXTS } from "./texts";
import "./git.css";

// Lines drawn of one side at most; the rest are counted.
const MAX_LINES = 4000;

function Patch({ title, patch }: { title: string; patch: string }) {
  if (!patch) return null;
  const lines = diffLines(patch);
  return (
    <section class="git-patch" aria-label={title}>
      <h5>{title}</h5>
      <pre class="git-patch-lines">
        {lines.slice(0, MAX_LINES).map((l, i) => (
          <span key={i} class={`git-line git-line-${l.kind}`}>
            {shown(l.text, 4000)}
            {"\n"}
          </span>
        ))}
      </pre>
      {lines.length > MAX_LINES && <p class="muted">{t(TEXTS.diffMoreLines, lines.length - MAX_LINES)}</p>}
    </section>
  );
}

export function FileDiffView({ diff, onClose }: { diff: FileDiff; onClose: () => void }) {
  const name = shown(diff.file, 200);
  return (
    <section class="git-diff" aria-label={t(TEXTS.diffOf, name)}>
      <div class="row git-diff-head">
        <h4>
          <bdi>{name}</bdi>
        </h4>
        <button type="button" class="btn btn-plain btn-small" onClick={onClose}>
          {t(TEXTS.diffClose)}
        </button>
      </div>
      {diff.binary && <p class="muted">{t(TEXTS.diffBinary)}</p>}
      {diff.truncated && <p class="warning">{t(TEXTS.diffTruncated)}</p>}
      {!diff.staged && !diff.unstaged && <p class="muted">{t(TEXTS.diffNone)}</p>}
      <Patch title={t(TEXTS.diffStaged)} patch={diff.staged} />
      <Patch title={t(TEXTS.diffUnstaged)} patch={diff.unstaged} />
    </section>
  );
}
