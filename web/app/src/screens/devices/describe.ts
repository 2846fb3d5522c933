// The words for what the link commands answer: capability states, pair verdicts, paths, moments.
import { formatBytes, formatWhen } from "../../core/format";
import { t, type Text } from "../../core/i18n";
import type { Cap, ClipItem, ClipSkipped, DroidLine, PairState, Reason } from "./model";
import { OLD_AFTER_MS } from "./model";
import { DROID_STATE, FEATURE, PATH, REASON, REASON_PARAM, TEXTS } from "./texts";

export function featureName(feature: string): string {
  return FEATURE[feature] ? t(FEATURE[feature]) : feature;
}

export function pathName(path: string | null): string {
  return path && PATH[path] ? t(PATH[path]) : path ?? "";
}

// A reason as words where the page knows the code, else the system's own code with its parameters.
function wordsOf(table: Readonly<Record<string, Text>>, code: string): string {
  return Object.hasOwn(table, code) ? t(table[code]) : code;
}

export function reasonText(reason: Reason): string {
  const words = wordsOf(REASON, reason.code);
  const params = Object.entries(reason.params ?? {})
    .map(([k, v]) => `${wordsOf(REASON_PARAM, k)}: ${wordsOf(REASON, String(v))}`)
    .join(", ");
  return params ? `${words} (${params})` : words;
}

export function capText(cap: Cap): string {
  switch (cap.state) {
    case "supported":
      return t(TEXTS.pairReady);
    case "needs_permission":
    case "unsupported":
      return reasonText(cap.reason);
    case "disabled":
      return t(TEXTS.disabledBy, t(cap.by === "user" ? TEXTS.disabledUser : TEXTS.disabledPolicy));
    case "checking":
      return t(TEXTS.checkingCap);
  }
}

export function pairText(state: PairState, peer: string): string {
  switch (state.state) {
    case "ready":
      return t(TEXTS.pairReady);
    case "blocked":
      return state.side === "local" ? t(TEXTS.pairBlockedLocal, capText(state.cap)) : t(TEXTS.pairBlockedRemote, state.deviceName || peer, capText(state.cap));
    case "needs_consent":
      return state.side === "local" ? t(TEXTS.pairConsentLocal) : t(TEXTS.pairConsentRemote, peer);
    case "transport_too_weak":
      return t(TEXTS.pairWeak, pathName(state.path));
    case "peer_too_old":
      return t(TEXTS.pairOld, state.min);
  }
}

// What the person does about a fix the command cannot carry out itself.
export function manualFix(cap: Cap): string | null {
  if (cap.state !== "needs_permission" && cap.state !== "unsupported") return null;
  const fix = cap.fix;
  if (!fix) return null;
  switch (fix.kind) {
    case "install_package":
      return t(TEXTS.fixManualInstall, fix.name ?? "");
    case "install_component":
      return t(TEXTS.fixManualComponent, fix.id ?? "");
    case "update_app":
      return t(TEXTS.fixManualApp);
    case "update_os":
      return t(TEXTS.fixOs, fix.min ?? "");
    default:
      return null;
  }
}

export function fixable(cap: Cap): boolean {
  return (cap.state === "needs_permission" || cap.state === "unsupported") && cap.fix !== null && manualFix(cap) === null;
}

function isoOf(ms: number): string {
  return new Date(ms).toISOString();
}

export function whenText(ms: number | null, now: number): string {
  if (ms === null) return t(TEXTS.lastSeenNever);
  if (now - ms < 1000) return t(TEXTS.lastSeenNow);
  return formatWhen(isoOf(ms), now);
}

export function isOld(ms: number | null, now: number): boolean {
  return ms !== null && now - ms > OLD_AFTER_MS;
}

export function clipKind(kind: string): string {
  return kind === "text" ? t(TEXTS.clipKindText) : kind === "image" ? t(TEXTS.clipKindImage) : t(TEXTS.clipKindFile);
}

export function clipWhen(item: ClipItem, now: number): string {
  const c = item.createdAt;
  if (typeof c === "number") return whenText(c > 1e12 ? c : c * 1000, now);
  if (typeof c === "string") return formatWhen(c, now);
  return "";
}

export function skippedText(s: ClipSkipped): string {
  const what = clipKind(s.kind);
  const name = s.name ? `“${s.name}”` : "";
  if (s.limitMb === 0) return t(TEXTS.clipSkippedOff, what, name).replace(/\s+/g, " ").trim();
  return t(TEXTS.clipSkippedBig, what, name, formatBytes(s.size), s.limitMb).replace(/\s+/g, " ").trim();
}

// A phone's direct line in words: its state, with the address in use or the companion's reason.
export function droidText(line: DroidLine): string {
  const word = t(DROID_STATE[line.state]);
  if (line.addr) return `${word} · ${line.addr}`;
  if (line.reason) return `${word}: ${line.reason}`;
  return word;
}
