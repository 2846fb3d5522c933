// The link to a device as a picture: this computer on the left, the device on the right, and between
// them the road the session takes (a direct line, the local network, or through the relay server),
// drawn as it stands: solid when up, dashed while it is being set up, absent when there is none. The
// drawing keeps a margin either side for the names under the ends (up to 18 characters each).
import { t } from "../../../core/i18n";
import { shown } from "../../../ui/shown";
import { pathName } from "../describe";
import { pathKind, type Phase, type SessionItem } from "../model";
import { LINK_STATE, PHASE, TEXTS } from "../texts";
import { PIC } from "./texts";

export function LinkPicture({ name, phase, session }: { name: string; phase: Phase; session: SessionItem | null }) {
  const kind = session ? pathKind(session.path) : null;
  const label = session?.path ? pathName(session.path) : t(PHASE[phase]);
  const step = session && phase !== "connected" ? t(LINK_STATE[session.state] ?? { tr: session.state, en: session.state }) : "";
  const words = t(PIC.summary, shown(name, 60), t(PHASE[phase]), session?.path ? pathName(session.path) : t(PIC.noPath), session?.rttMs != null ? t(TEXTS.rtt, session.rttMs) : "");
  const up = phase === "connected";
  const trying = phase === "connecting" || phase === "reconnecting";
  return (
    <figure class="link-pic" data-phase={phase} data-path={kind ?? "none"}>
      <svg viewBox="-40 0 560 120" role="img" aria-label={words}>
        <g class="end">
          <rect x="12" y="28" width="96" height="60" rx="6" />
          <text x="60" y="108" text-anchor="middle">{t(PIC.thisComputer)}</text>
        </g>
        <g class="end far">
          <rect x="372" y="28" width="96" height="60" rx="6" />
          <text x="420" y="108" text-anchor="middle">{shown(name, 18)}</text>
        </g>
        {kind === "relay" ? (
          <>
            <path class={`road ${up ? "up" : trying ? "trying" : ""}`} d="M108 58 L240 20 L372 58" />
            <rect class="relay-box" x="216" y="6" width="48" height="26" rx="4" />
          </>
        ) : (
          (up || trying) && <path class={`road ${up ? "up" : "trying"}`} d="M108 58 L372 58" />
        )}
        {!up && !trying && <path class="road none" d="M108 58 L220 58 M260 58 L372 58" />}
        <text class="road-label" x="240" y={kind === "relay" ? 52 : 48} text-anchor="middle">
          {label}
        </text>
        {step && (
          <text class="road-step" x="240" y="78" text-anchor="middle">
            {step}
          </text>
        )}
        {session?.rttMs != null && (
          <text class="road-step" x="240" y={step ? 94 : 78} text-anchor="middle">
            {t(TEXTS.rtt, session.rttMs)}
          </text>
        )}
      </svg>
    </figure>
  );
}
