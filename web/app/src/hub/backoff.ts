// How long to wait before the next connect: doubling from half a second up to half a minute, each wait
// drawn between half and all of its step, so devices the service lost at once do not all come back at
// once.
export const BACKOFF_FIRST_MS = 500;
export const BACKOFF_MAX_MS = 30_000;

export function backoffMs(failures: number, random: number): number {
  const step = Math.min(BACKOFF_MAX_MS, BACKOFF_FIRST_MS * 2 ** Math.max(0, Math.min(failures, 16)));
  const r = Math.min(1, Math.max(0, random));
  return Math.round(step * (0.5 + r / 2));
}
