// The devices of this computer extensions began using, newest first, each with the window and the
// time; put away one by one (the focus going on to the next, then to the screen's heading).
import { formatWhen } from "../../core/format";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { shown } from "../../ui/shown";
import { useNow } from "../../ui/useNow";
import { dismissDeviceUse, extStore } from "./extensions";
import type { DeviceUse } from "./model";
import { DEVICE_KIND, TEXTS } from "./texts";

function kindText(kind: string): string {
  return Object.hasOwn(DEVICE_KIND, kind) ? t(DEVICE_KIND[kind]) : shown(kind, 40);
}

function putAway(button: HTMLElement, use: DeviceUse): void {
  const item = button.closest("li");
  const next = (item?.nextElementSibling ?? item?.previousElementSibling)?.querySelector<HTMLElement>("button");
  (next ?? document.getElementById("extensions-title"))?.focus();
  dismissDeviceUse(use);
}

export function DeviceUses() {
  const uses = useStore(extStore, (v) => v.uses);
  const names = useStore(extStore, (v) => v.entries);
  const now = useNow(30_000);
  if (uses.length === 0) return null;
  return (
    <section class="card ext-uses" aria-labelledby="ext-uses-title">
      <h2 id="ext-uses-title">{t(TEXTS.usesTitle)}</h2>
      <p class="muted">{t(TEXTS.usesAbout)}</p>
      <ul class="plain-list">
        {uses.map((u) => {
          const ext = shown(names.find((e) => e.id === u.extId)?.name ?? u.extId, 60);
          const kind = kindText(u.kind);
          return (
            <li key={`${u.extId}:${u.kind}:${u.window}`} class="ext-use">
              <span class="warning">
                <bdi>{t(TEXTS.useLine, ext, kind)}</bdi>
              </span>{" "}
              <span class="muted">
                {u.window === "main" ? t(TEXTS.useMain) : t(TEXTS.useWindow, shown(u.window, 60))}, {formatWhen(new Date(u.at).toISOString(), now)}
              </span>{" "}
              <button type="button" class="btn btn-plain" aria-label={t(TEXTS.useDismissName, kind, ext)} onClick={(e) => putAway(e.currentTarget, u)}>
                {t(TEXTS.useDismiss)}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
