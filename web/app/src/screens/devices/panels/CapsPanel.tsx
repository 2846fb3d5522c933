// What can be done with the device, feature by feature and both ways, and for what stands in the way:
// the fix this computer can start (a permission question, a settings page, a portal restart), the
// permission to give, or what the person must do by hand.
import { useEffect } from "preact/hooks";
import { call } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ErrorNote } from "../../../ui/ErrorNote";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { featureName, fixable, manualFix, pairText } from "../describe";
import { devicesStore, loadGrants, loadPairs } from "../devices";
import { nudgeReason, PAIR_GRANT, pairRows, type PairState } from "../model";
import type { DeviceRef } from "../tabs";
import { TEXTS } from "../texts";

function Verdict({ state, feature, peer, deviceId }: { state: PairState | null; feature: string; peer: string; deviceId: number }) {
  const fix = useAction((signal) => call("link_fix", { feature }, { signal }));
  const reason = state ? nudgeReason(state) : null;
  const nudge = useAction((signal) => call("link_nudge", { deviceId, feature, reasonCode: reason ?? "" }, { signal }));
  const grant = PAIR_GRANT[feature];
  const allow = useAction(async (signal) => {
    if (grant) await call("grant_set", { deviceId, feature: grant, on: true }, { signal });
    await loadGrants();
  });
  if (!state) return <td class="muted">—</td>;
  const manual = state.state === "blocked" && state.side === "local" ? manualFix(state.cap) : null;
  return (
    <td data-state={state.state}>
      <span class={state.state === "ready" ? "good" : "warning"}>{pairText(state, peer)}</span>
      {state.state === "blocked" && state.side === "local" && fixable(state.cap) && (
        <>
          {" "}
          <ActionButton action={fix} label={t(TEXTS.fix)} name={t(TEXTS.fixName, featureName(feature))} />
          {fix.state === "done" && <span role="status">{t(TEXTS.fixDone)}</span>}
        </>
      )}
      {manual && <p class="muted">{manual}</p>}
      {reason && (
        <>
          {" "}
          <ActionButton action={nudge} label={t(TEXTS.nudge)} name={t(TEXTS.nudgeName, peer, featureName(feature))} pendingLabel={t(TEXTS.nudging)} />
          {nudge.state === "done" && <span role="status">{t(TEXTS.nudged, peer)}</span>}
        </>
      )}
      {state.state === "needs_consent" && state.side === "local" && grant && (
        <>
          {" "}
          <ActionButton action={allow} label={t(TEXTS.grantIt)} name={t(TEXTS.grantItName, featureName(feature))} />
        </>
      )}
    </td>
  );
}

export function CapsPanel({ device }: { device: DeviceRef }) {
  const deviceId = Number(device.id);
  const seq = useStore(devicesStore, (s) => s.capsSeq);
  const pairs = useStore(devicesStore, (s) => s.pairs[device.id]);
  const load = useAction((signal) => loadPairs(deviceId, signal));
  useEffect(() => {
    void load.run();
  }, [deviceId, seq]);
  const peer = shown(device.name, 60);
  const rows = pairs?.pairs ? pairRows(pairs.pairs) : null;
  return (
    <section class="caps" aria-labelledby={`caps-${device.id}`}>
      <h2 id={`caps-${device.id}`}>{t(TEXTS.caps)}</h2>
      <ErrorNote id={`caps-${device.id}-error`} error={load.error} />
      {!rows ? (
        <p class="muted" role="status">
          {t(TEXTS.capsLoading)}
        </p>
      ) : (
        <div class="table-wrap">
          <table class="caps-table">
            <thead>
              <tr>
                <th scope="col">{t(TEXTS.capsFeature)}</th>
                <th scope="col">
                  <bdi>{t(TEXTS.capsOut, peer)}</bdi>
                </th>
                <th scope="col">
                  <bdi>{t(TEXTS.capsIn, peer)}</bdi>
                </th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.feature}>
                  <th scope="row">{featureName(r.feature)}</th>
                  <Verdict state={r.out} feature={r.feature} peer={peer} deviceId={deviceId} />
                  <Verdict state={r.in} feature={r.feature} peer={peer} deviceId={deviceId} />
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
