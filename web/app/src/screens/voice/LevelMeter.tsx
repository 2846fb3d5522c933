// A sound level as a bar: the fill follows the level on a decibel scale, its value is in the name. The
// fill's colours belong to the whole bar (green, then amber, red near the top), so a quiet level shows
// green at its tip: the fill spans the bar and the part above the level is clipped away.
import { meterPercent } from "./model";

export function LevelMeter({ label, rms }: { label: string; rms: number }) {
  const value = meterPercent(rms);
  return (
    <div class="level-meter" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={value}
      aria-valuetext={`%${value}`} data-level={value}>
      <div class="level-meter-fill" style={{ clipPath: `inset(0 ${100 - value}% 0 0)` }} />
    </div>
  );
}
