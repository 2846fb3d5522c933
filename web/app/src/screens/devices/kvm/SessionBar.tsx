// The keyboard and mouse session bar: the computers with a session, each with its state, which one holds
// the input now, and the moves from here: control into a connected computer, input back to this one,
// with the shortcut that does the same from the keyboard.
import { call } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { kvmStore, loadKvmStatus, type KvmSession } from "./kvm";
import { holderOf, sessionLines, type SessionMove } from "./session";
import { KVM_BAR, KVM_STATE } from "./texts";

function word(key: string): string {
  return KVM_STATE[key] ? t(KVM_STATE[key]) : key;
}

function Line({ session, move }: { session: KvmSession; move: SessionMove }) {
  const name = shown(session.name || `#${session.deviceId}`, 60);
  const enter = useAction(async (signal) => {
    await call("kvm_switch", { deviceId: session.deviceId }, { signal });
    await loadKvmStatus();
  });
  const role = session.role === "controller" ? t(KVM_BAR.roleController) : t(KVM_BAR.roleTarget);
  return (
    <li class="kvm-bar-line" aria-label={t(KVM_BAR.line, name, word(session.state))} data-state={session.state}>
      <span>
        <bdi class="name">{name}</bdi> · {word(session.state)} · <span class="muted">{role}</span>
      </span>
      {move === "enter" && <ActionButton action={enter} label={t(KVM_BAR.enter)} name={t(KVM_BAR.enterName, name)} pendingLabel={t(KVM_BAR.entering)} kind="primary" />}
      {move === "wait" && <span class="muted">{t(KVM_BAR.notYet)}</span>}
    </li>
  );
}

// `only`: the bar of one device's page, with that device's session alone.
export function SessionBar({ only = null }: { only?: number | null }) {
  const status = useStore(kvmStore, (s) => s.status);
  const back = useStore(kvmStore, (s) => s.settings?.hotkeys.back ?? null);
  const home = useAction(async (signal) => {
    await call("kvm_switch", {}, { signal });
    await loadKvmStatus();
  });
  if (!status) return null;
  const lines = sessionLines(status).filter((l) => only === null || l.session.deviceId === only);
  const holder = holderOf(status);
  if (only === null && lines.length === 0 && holder.kind === "here") return null;
  const where =
    holder.kind === "here"
      ? t(KVM_BAR.holderHere)
      : holder.kind === "peer"
        ? t(KVM_BAR.holderPeer, shown(holder.name || `#${holder.deviceId}`, 60))
        : t(KVM_BAR.holderControlled, shown(holder.name || `#${holder.deviceId}`, 60));
  return (
    <section class={only === null ? "card kvm-bar" : "kvm-bar"} aria-labelledby={only === null ? "kvm-bar-title" : `kvm-bar-${only}`}>
      <h3 id={only === null ? "kvm-bar-title" : `kvm-bar-${only}`}>{t(KVM_BAR.title)}</h3>
      <p role="status" data-holder={holder.kind}>
        <bdi>{where}</bdi>
      </p>
      {lines.length > 0 && (
        <ul class="plain-list kvm-bar-lines" aria-label={t(KVM_BAR.title)}>
          {lines.map((l) => (
            <Line key={l.session.sessionId} session={l.session} move={l.move} />
          ))}
        </ul>
      )}
      {holder.kind === "peer" && (
        <div class="row">
          <ActionButton action={home} label={t(KVM_BAR.home)} pendingLabel={t(KVM_BAR.homing)} kind="primary" />
          {back && <span class="muted">{t(KVM_BAR.homeKey, back)}</span>}
        </div>
      )}
    </section>
  );
}
