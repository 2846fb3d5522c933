// The emergency stop, in the header of every screen: one click ends every remote use of this computer
// (screen views, sound, microphone, keyboard and mouse) and says what it stopped.
import { call } from "../core/bridge";
import { t } from "../core/i18n";
import { ActionButton } from "../ui/ActionButton";
import { useAction } from "../ui/useAction";
import { TEXTS } from "./texts";

export function EmergencyStop() {
  const stop = useAction((signal) => call("kvm_emergency_stop", {}, { signal }));
  return (
    <div class="emergency">
      <ActionButton action={stop} label={t(TEXTS.emergencyStop)} kind="danger" />
      {stop.state === "done" && (
        <p class="emergency-done" role="status">
          {t(TEXTS.emergencyStopped)}
        </p>
      )}
    </div>
  );
}
