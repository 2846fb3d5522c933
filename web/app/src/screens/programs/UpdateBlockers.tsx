// Before a record is installed over a program already here: what would stand in the way (copies of it
// that run, which of them this application may close), whether the installer can do without its own
// windows, and closing the program first (asked to end, or forced once asking was not enough).
import { useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { ActionButton } from "../../ui/ActionButton";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { canForce, stopOutcome, updateVerdict, type ProgramProcess, type StopResult, type UpdateProbe } from "./model";
import { closeForUpdate, probeUpdate } from "./programs";
import { TEXTS } from "./texts";

function Processes({ list }: { list: readonly ProgramProcess[] }) {
  if (list.length === 0) return null;
  return (
    <ul>
      {list.map((p) => (
        <li key={p.pid} dir="auto">
          {t(TEXTS.processLine, shown(p.name, 80), p.pid, p.closable ? t(TEXTS.blockCanClose) : shown(p.reason ?? "", 200))}
        </li>
      ))}
    </ul>
  );
}

export function UpdateBlockers({ id, platform, name }: { id: string; platform: string; name: string }) {
  const [probe, setProbe] = useState<UpdateProbe | null>(null);
  const [closed, setClosed] = useState<StopResult | null>(null);
  const check = useAction(async (signal) => {
    setProbe(await probeUpdate(id, platform, signal));
  });
  const closing = async (force: boolean, signal: AbortSignal) => {
    setClosed(await closeForUpdate(id, force, signal));
    setProbe(await probeUpdate(id, platform, signal));
  };
  const closeAsk = useAction((signal) => closing(false, signal));
  const closeForce = useAction((signal) => closing(true, signal));
  const verdict = probe ? updateVerdict(probe) : null;
  const outcome = closed ? stopOutcome(closed) : null;
  return (
    <div class="program-blockers" role="group" aria-label={t(TEXTS.blockersOf, name)}>
      <ActionButton action={check} label={t(TEXTS.blockCheck)} pendingLabel={t(TEXTS.blockChecking)} name={t(TEXTS.blockCheckName, name)} />
      {probe && verdict && (
        <div role="status" class={verdict === "running" ? "warning" : "notice"}>
          {t(TEXTS.verdict[verdict], name)}
          {verdict === "running" && <Processes list={probe.processes} />}
        </div>
      )}
      {verdict === "running" && (
        <div class="row">
          <ActionButton action={closeAsk} label={t(TEXTS.blockClose)} pendingLabel={t(TEXTS.blockClosing)} name={t(TEXTS.blockCloseName, name)} />
          {closed && canForce(closed) && <ActionButton action={closeForce} label={t(TEXTS.blockForce)} pendingLabel={t(TEXTS.blockClosing)} name={t(TEXTS.blockForceName, name)} kind="danger" />}
        </div>
      )}
      {closed && outcome && closeAsk.state !== "pending" && closeForce.state !== "pending" && (
        <div class="program-stopped">
          {t(TEXTS.stopped[outcome])}
          <Processes list={[...closed.remaining, ...closed.others]} />
        </div>
      )}
    </div>
  );
}
