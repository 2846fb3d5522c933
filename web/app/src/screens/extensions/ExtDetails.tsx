// An extension's row, beyond its state: the global shortcuts it holds on the desktop now, and its
// private copies, each of which can take over the data its extension exported at the service.
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { absorbExport, extStore } from "./extensions";
import { absorbIdOf, shownState, type ExtEntry } from "./model";
import { TEXTS } from "./texts";

export function Shortcuts({ entry }: { entry: ExtEntry }) {
  const list = useStore(extStore, (v) => v.shortcuts[entry.id]);
  const label = shown(entry.name, 60);
  if (!list) return null;
  return (
    <div class="ext-shortcuts" role="group" aria-label={t(TEXTS.shortcutsOf, label)}>
      <span class="muted">{t(TEXTS.shortcuts)}:</span>{" "}
      {list.length === 0 ? (
        <span>{t(TEXTS.shortcutsNone)}</span>
      ) : (
        list.map((a, i) => (
          <span key={a}>
            {i > 0 && ", "}
            <kbd dir="ltr">{shown(a, 60)}</kbd>
          </span>
        ))
      )}
    </div>
  );
}

function CopyRow({ copy }: { copy: ExtEntry }) {
  const name = shown(copy.name, 60);
  const absorb = useAction((signal) => absorbExport(absorbIdOf(copy), signal));
  return (
    <li data-state={shownState(copy)}>
      <bdi class="name">{shown(copy.name)}</bdi> <span class="muted">{t(TEXTS.version, shown(copy.version, 40))}</span>
      {copy.blocked && <span class="error-note"> {t(TEXTS.blockedWhy, shown(copy.blocked, 200))}</span>}
      {!copy.blocked && copy.error && <span class="error-note"> {t(TEXTS.failedWhy, shown(copy.error, 200))}</span>}
      <div class="row">
        <ActionButton action={absorb} label={t(TEXTS.absorb)} pendingLabel={t(TEXTS.absorbing)} name={t(TEXTS.absorbName, name)} />
        {absorb.state === "done" && (
          <p role="status">
            <bdi>{t(TEXTS.absorbed, shown(String(absorb.result), 200))}</bdi>
          </p>
        )}
      </div>
    </li>
  );
}

export function Copies({ entry }: { entry: ExtEntry }) {
  const copies = useStore(extStore, (v) => v.copies[entry.id]);
  if (!copies || copies.length === 0) return null;
  const label = shown(entry.name, 60);
  return (
    <>
      <h3 class="ext-sub">{t(TEXTS.copies)}</h3>
      <p class="muted">{t(TEXTS.copiesAbout)}</p>
      <ul class="ext-copies plain-list" aria-label={t(TEXTS.copiesOf, label)}>
        {copies.map((c) => (
          <CopyRow key={c.id} copy={c} />
        ))}
      </ul>
    </>
  );
}
