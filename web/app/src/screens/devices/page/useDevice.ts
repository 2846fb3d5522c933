// What the device page and its panels read of one device from the store.
import { useStore } from "../../../core/store";
import { devicesStore } from "../devices";
import { grantFrom, grantTo, phaseOf, usageOf, type DeviceEntry, type GrantView, type Phase, type SessionItem, type ToMeView, type Usage } from "../model";

export interface DeviceFacts {
  readonly device: DeviceEntry | null;
  readonly phase: Phase;
  readonly session: SessionItem | null;
  readonly granted: ToMeView | null; // what the device allows this computer
  readonly mine: GrantView | null; // what this computer allows the device
  readonly usage: Usage;
}

export function useDevice(deviceId: number): DeviceFacts {
  const device = useStore(devicesStore, (s) => s.list.devices.find((d) => d.deviceId === deviceId) ?? null);
  const track = useStore(devicesStore, (s) => s.tracks[String(deviceId)]);
  const grants = useStore(devicesStore, (s) => s.grants);
  const session = track?.item ?? null;
  const phase: Phase = device ? phaseOf(device, track) : session ? "connecting" : "offline";
  return { device, phase, session, granted: grantFrom(grants, deviceId), mine: grantTo(grants, deviceId), usage: usageOf(grants, deviceId) };
}

export function has(view: ToMeView | null, feature: string): boolean {
  return !!view && !view.stale && view.features.includes(feature);
}
