// A progress fill with its share in words; without a known share it shows work under way.
import { formatPercent } from "../core/format";

export function ProgressBar({ label, value }: { label: string; value: number | null }) {
  return (
    <div
      class="progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value ?? undefined}
      aria-valuetext={value === null ? undefined : formatPercent(value)}
      data-indeterminate={value === null ? "1" : undefined}
    >
      <div class="progress-fill" style={{ width: value === null ? "30%" : `${value}%` }} />
    </div>
  );
}
