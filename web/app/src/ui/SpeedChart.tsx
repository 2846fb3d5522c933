// Speed over time as a small line picture, with the speed now in its accessible name.
import { formatSpeed } from "../core/format";
import { t } from "../core/i18n";
import type { Sample } from "../core/rate";
import { TEXTS } from "./texts";

const W = 240;
const H = 48;

export function speedPath(points: readonly Sample[], width = W, height = H): string {
  if (points.length < 2) return "";
  const first = points[0].at;
  const span = Math.max(1, points[points.length - 1].at - first);
  const top = Math.max(1, ...points.map((p) => p.bytes));
  return points
    .map((p, i) => {
      const x = ((p.at - first) / span) * width;
      const y = height - (Math.max(0, p.bytes) / top) * (height - 2) - 1;
      return `${i === 0 ? "M" : "L"}${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(" ");
}

export function SpeedChart({ points, now, label }: { points: readonly Sample[]; now: number | null; label?: string }) {
  const name = `${label ?? t(TEXTS.speedChart)}, ${now === null ? t(TEXTS.noSpeed) : t(TEXTS.speedNow, formatSpeed(now))}`;
  return (
    <figure class="speed-chart">
      <svg role="img" aria-label={name} viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none">
        <path d={speedPath(points)} />
      </svg>
      <figcaption>{now === null ? t(TEXTS.noSpeed) : formatSpeed(now)}</figcaption>
    </figure>
  );
}
