// One git operation's progress from its "git:progress" events: the phase, its count and the bytes so far
// with their speed.
import { useEffect, useRef, useState } from "preact/hooks";
import { on } from "../../../core/bridge";
import { formatBytes, formatSpeed } from "../../../core/format";
import { t, type Text } from "../../../core/i18n";
import { ProgressBar } from "../../../ui/ProgressBar";
import { fractionOf, progressOf, type Progress } from "./model";
import { TEXTS } from "./texts";

let nextOp = 1;

export function newOpId(kind: string): string {
  return `page-git-${kind}-${Date.now().toString(36)}-${nextOp++}`;
}

export function useGitProgress(opId: string | null): { progress: Progress | null; speed: number } {
  const [progress, setProgress] = useState<Progress | null>(null);
  const [speed, setSpeed] = useState(0);
  const last = useRef<{ at: number; bytes: number } | null>(null);
  useEffect(() => {
    setProgress(null);
    setSpeed(0);
    last.current = null;
    if (!opId) return;
    return on("git:progress", (payload) => {
      const p = progressOf(payload, opId);
      if (!p) return;
      const now = performance.now();
      const before = last.current;
      if (before && now > before.at && p.bytes >= before.bytes) setSpeed(((p.bytes - before.bytes) * 1000) / (now - before.at));
      last.current = { at: now, bytes: p.bytes };
      setProgress(p);
    });
  }, [opId]);
  return { progress, speed };
}

export function GitProgress({ progress, speed, label }: { progress: Progress | null; speed: number; label: string }) {
  if (!progress) return <ProgressBar label={label} value={null} />;
  const phaseText = (TEXTS as Record<string, Text>)[`phase_${progress.phase}`];
  const phase = phaseText ? t(phaseText) : progress.phase;
  const fraction = fractionOf(progress);
  return (
    <div class="git-progress">
      <ProgressBar label={`${label}: ${phase}`} value={fraction === null ? null : fraction * 100} />
      <p class="muted">
        {phase} · {t(TEXTS.progressFigures, progress.current, progress.total || "?", formatBytes(progress.bytes), formatSpeed(speed))}
      </p>
    </div>
  );
}
