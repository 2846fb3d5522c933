// Speed from progress counts: a window of the last few seconds of (time, bytes) samples gives the speed
// now; a history of one point a second gives the picture of speed over time. Values, not objects, so a
// reducer can keep them in its state.

export interface Sample {
  readonly at: number; // milliseconds
  readonly bytes: number;
}

export interface Rate {
  readonly window: readonly Sample[];
  readonly history: readonly Sample[]; // bytes per second, one point a second at most
}

export const WINDOW_MS = 3000;
export const HISTORY_POINTS = 120;

export const emptyRate: Rate = { window: [], history: [] };

// Adds what has been confirmed so far. A count that went back (bytes taken back after a failed attempt,
// or a transfer that started again) starts a new window: it is no negative speed.
export function addSample(rate: Rate, at: number, bytes: number): Rate {
  const last = rate.window[rate.window.length - 1];
  let window = last && (bytes < last.bytes || at < last.at) ? [] : rate.window.filter((s) => s.at >= at - WINDOW_MS);
  window = [...window, { at, bytes }];
  const speed = speedOf(window);
  let history = rate.history;
  const lastPoint = history[history.length - 1];
  if (speed !== null && (!lastPoint || at - lastPoint.at >= 1000)) {
    history = [...history, { at, bytes: speed }].slice(-HISTORY_POINTS);
  }
  return { window, history };
}

function speedOf(window: readonly Sample[]): number | null {
  if (window.length < 2) return null;
  const first = window[0];
  const last = window[window.length - 1];
  const ms = last.at - first.at;
  if (ms < 200) return null;
  return ((last.bytes - first.bytes) * 1000) / ms;
}

// Bytes per second now, or null while too little is known.
export function speedNow(rate: Rate): number | null {
  return speedOf(rate.window);
}

// Seconds left at the speed now, or null when it cannot be told (no speed, or standing still).
export function secondsLeft(rate: Rate, remaining: number): number | null {
  const speed = speedNow(rate);
  if (speed === null || speed <= 0 || remaining < 0) return null;
  return remaining / speed;
}
