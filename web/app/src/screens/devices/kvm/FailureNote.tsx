// Why the last attempt to control the device did not start or stopped, beside the button that starts
// it: the controller's code in words, what to do, and the code. It goes when the person closes it or a
// new session with the device comes up.
import { useState } from "preact/hooks";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ErrorNote } from "../../../ui/ErrorNote";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { failureFor, failureShown, withoutFailuresFor, type KvmFailure } from "./failures";
import { kvmFailStore, kvmStore } from "./kvm";
import { KVM_FAIL_NOTE } from "./texts";

// `peer`: the device's name as its page shows it.
export function FailureNote({ deviceId, peer }: { deviceId: number; peer: string }) {
  const sessionOpen = useStore(kvmStore, (s) => !!s.status?.sessions.some((x) => x.deviceId === deviceId));
  const lastError = useStore(kvmStore, (s) => s.status?.lastError ?? null);
  const told = useStore(kvmFailStore, (f) => failureFor(f.list, deviceId, sessionOpen));
  const heard = useStore(kvmFailStore, (f) => f.heard);
  // The controller's last error from before this page listened, until the person closes it.
  const [closedLast, setClosedLast] = useState<string | null>(null);
  const id = useId("kvm-failure");
  const failure: KvmFailure | null =
    told ?? (!heard && !sessionOpen && lastError && lastError !== closedLast ? { seq: 0, deviceId: null, name: "", code: lastError, repair: false, open: false } : null);
  if (!failure) return null;
  const name = failure.deviceId === null ? "" : failure.name !== "" ? shown(failure.name, 60) : peer;
  const words = failureShown(failure, name);
  const close = () => (failure.seq === 0 ? setClosedLast(failure.code) : kvmFailStore.set((f) => ({ ...f, list: withoutFailuresFor(f.list, deviceId) })));
  return (
    <div class="kvm-failure" role="group" aria-label={t(KVM_FAIL_NOTE.title)} data-code={failure.code}>
      <ErrorNote id={id} error={{ ...words, raw: shown(failure.code, 60) }} />
      <button type="button" class="btn btn-plain btn-small" aria-label={t(KVM_FAIL_NOTE.dismissName, peer)} onClick={close}>
        {t(KVM_FAIL_NOTE.dismiss)}
      </button>
    </div>
  );
}
