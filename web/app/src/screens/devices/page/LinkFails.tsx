// The failures the link told of while the page was open ("link:fail"), newest first: which feature
// stopped, on which side and why, in words, with what to do where the cause is known. They stay until the
// person puts them away: no event says a failure is over.
import { formatWhen } from "../../../core/format";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { shown } from "../../../ui/shown";
import { useNow } from "../../../ui/useNow";
import { capText, featureName, manualFix } from "../describe";
import { devicesStore, dismissLinkFail } from "../devices";
import type { LinkFail } from "../model";
import { FAIL_TODO, PIC } from "./texts";

function todoOf(f: LinkFail): string | null {
  const fix = manualFix(f.cap);
  if (fix) return fix;
  const code = f.cap.state === "needs_permission" || f.cap.state === "unsupported" ? f.cap.reason.code : null;
  return code && Object.hasOwn(FAIL_TODO, code) ? t(FAIL_TODO[code]) : null;
}

// The focus goes on to the next problem's button (or the one before), and to the link's heading with
// the last, before the button leaves the page.
function putAway(button: HTMLElement, dismiss: () => void): void {
  const item = button.closest("li");
  const next = (item?.nextElementSibling ?? item?.previousElementSibling)?.querySelector<HTMLElement>("button");
  (next ?? document.getElementById("device-link-title"))?.focus();
  dismiss();
}

export function LinkFails({ deviceId, peer }: { deviceId: number; peer: string }) {
  const fails = useStore(devicesStore, (s) => s.linkFails[String(deviceId)]);
  const now = useNow(30_000);
  if (!fails || fails.length === 0) return null;
  const name = shown(peer, 60);
  return (
    <div class="link-fails" role="group" aria-labelledby={`link-fails-${deviceId}`}>
      <h3 id={`link-fails-${deviceId}`}>{t(PIC.fails)}</h3>
      <ul class="plain-list">
        {fails.map((f) => {
          const feature = featureName(f.feature);
          const todo = todoOf(f);
          return (
            <li key={`${f.feature}:${f.side}:${f.at}`} class="link-fail">
              <p role="alert" class="warning">
                <bdi>{f.side === "local" ? t(PIC.failLocal, feature, capText(f.cap)) : t(PIC.failRemote, feature, name, capText(f.cap))}</bdi>{" "}
                <span class="muted">({formatWhen(new Date(f.at).toISOString(), now)})</span>
              </p>
              {todo && <p class="muted">{todo}</p>}
              <button type="button" class="btn btn-plain" aria-label={t(PIC.failDismissName, feature)} onClick={(e) => putAway(e.currentTarget, () => dismissLinkFail(deviceId, f))}>
                {t(PIC.failDismiss)}
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
