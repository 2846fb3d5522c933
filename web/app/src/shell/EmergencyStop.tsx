// The emergency stop, in the header of every screen: one click ends every remote use of this computer
// (screen views, sound, microphone, keyboard and mouse) and says what it stopped; the edge switching it
// paused can be turned back on at once rather than after its pause.
import { call } from "../core/bridge";
import { t } from "../core/i18n";
import { ActionButton } from "../ui/ActionButton";
import { useAction } from "../ui/useAction";
import { TEXTS } from "./texts";

export function EmergencyStop() {
  const rearm = useAction((signal) => call("kvm_emergency_rearm", {}, { signal }));
  const stop = useAction(async (signal) => {
    rearm.clear();
    return call("kvm_emergency_stop", {}, { signal });
  });
  return (
    <div class="emergency">
      <ActionButton action={stop} label={t(TEXTS.emergencyStop)} kind="danger" />
      {stop.state === "done" && (
        <div class="emergency-done">
          <p role="status">{rearm.state === "done" ? t(TEXTS.emergencyRearmed) : t(TEXTS.emergencyStopped)}</p>
          {rearm.state !== "done" && <ActionButton action={rearm} label={t(TEXTS.emergencyRearm)} kind="plain" />}
        </div>
      )}
    </div>
  );
}
