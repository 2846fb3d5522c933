// Small pictures of the Devices area: what kind of device it is, and how good its link is.
import { t } from "../../core/i18n";
import type { DeviceKind, Phase } from "./model";
import { KIND, TEXTS } from "./texts";

export function KindIcon({ kind, phase }: { kind: DeviceKind; phase: Phase }) {
  return (
    <svg class="kind-pic" data-phase={phase} viewBox="0 0 32 32" role="img" aria-label={t(KIND[kind])}>
      {kind === "phone" || kind === "tablet" ? (
        <>
          <rect x={kind === "phone" ? 10 : 7} y="4" width={kind === "phone" ? 12 : 18} height="24" rx="3" />
          <circle cx="16" cy="24.5" r="1.2" class="fill" />
        </>
      ) : kind === "desktop" ? (
        <>
          <rect x="4" y="6" width="24" height="15" rx="2" />
          <path d="M12 26h8M16 21v5" />
        </>
      ) : (
        <>
          <rect x="6" y="6" width="20" height="20" rx="4" />
          <path d="M13 13a3 3 0 1 1 3 3v2M16 21.5v.5" />
        </>
      )}
      <circle cx="26" cy="26" r="4" class="dot" />
    </svg>
  );
}

const QUALITY = [TEXTS.qualityNone, TEXTS.quality1, TEXTS.quality2, TEXTS.quality3];

// Signal bars: three for a good direct link, none drawn solid without one.
export function QualityBars({ level }: { level: 1 | 2 | 3 | null }) {
  const name = t(TEXTS.quality, t(QUALITY[level ?? 0]));
  return (
    <svg class="quality" data-level={level ?? 0} viewBox="0 0 18 14" role="img" aria-label={name}>
      {[1, 2, 3].map((i) => (
        <rect key={i} x={(i - 1) * 6} y={14 - i * 4 - 2} width="4" height={i * 4 + 2} rx="1" class={level !== null && i <= level ? "on" : "off"} />
      ))}
    </svg>
  );
}
