// How the page writes sizes, speeds, durations, shares and times, in the page's language. Turkish puts the
// percent sign first and writes a decimal comma.
import { lang, type Lang } from "./i18n";

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

function decimal(value: number, digits: number, l: Lang): string {
  const text = value.toFixed(digits);
  return l === "tr" ? text.replace(".", ",") : text;
}

// Bytes in 1024 steps: one decimal below 10 of a unit, none above ("980 B", "1,5 KB", "12 MB").
export function formatBytes(bytes: number, l: Lang = lang()): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "?";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${Math.round(value)} B`;
  // 1023.96 KB would round to "1024 KB": write it as the next unit.
  if (Math.round(value) >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  // One decimal only while the rounded value stays below 10 (9.99 KB is "10 KB", not "10,0 KB").
  return `${decimal(value, Number(value.toFixed(1)) < 10 ? 1 : 0, l)} ${UNITS[unit]}`;
}

export function formatSpeed(bytesPerSecond: number, l: Lang = lang()): string {
  return formatBytes(bytesPerSecond, l) + (l === "tr" ? "/sn" : "/s");
}

// A time left or taken, in its two largest units ("1 sa 5 dk", "3 min 20 s", "45 sn").
export function formatDuration(seconds: number, l: Lang = lang()): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "?";
  const s = Math.round(seconds);
  const names = l === "tr" ? ["g", "sa", "dk", "sn"] : ["d", "h", "min", "s"];
  const parts = [Math.floor(s / 86400), Math.floor((s % 86400) / 3600), Math.floor((s % 3600) / 60), s % 60];
  const first = parts.findIndex((p) => p > 0);
  if (first < 0) return `0 ${names[3]}`;
  const shown = [`${parts[first]} ${names[first]}`];
  if (first < 3 && parts[first + 1] > 0) shown.push(`${parts[first + 1]} ${names[first + 1]}`);
  return shown.join(" ");
}

// A share of a whole, rounded down so that 100 means done ("%42", "42%"); null when the whole is unknown.
export function percent(done: number, total: number): number | null {
  if (!Number.isFinite(done) || !Number.isFinite(total) || total <= 0) return null;
  return Math.max(0, Math.min(100, Math.floor((done / total) * 100)));
}

export function formatPercent(value: number, l: Lang = lang()): string {
  return l === "tr" ? `%${value}` : `${value}%`;
}

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

// A moment as people read it: relative while recent, else a local date and time.
export function formatWhen(iso: string, now: number, l: Lang = lang()): string {
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return iso;
  const ago = Math.round((now - at) / 1000);
  if (ago >= -5 && ago < 45) return l === "tr" ? "az önce" : "just now";
  if (ago >= 45 && ago < 3600) {
    const m = Math.max(1, Math.round(ago / 60));
    return l === "tr" ? `${m} dk önce` : `${m} min ago`;
  }
  if (ago >= 3600 && ago < 86400) {
    const h = Math.round(ago / 3600);
    return l === "tr" ? `${h} sa önce` : `${h} h ago`;
  }
  const d = new Date(at);
  const date = l === "tr" ? `${d.getDate()}.${pad(d.getMonth() + 1)}.${d.getFullYear()}` : `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return `${date} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
