// A device's sound here and this computer's microphone there.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../../core/i18n";
import { useStore } from "../../../core/store";
import { ActionButton } from "../../../ui/ActionButton";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import type { DeviceRef } from "../tabs";
import { deviceNumber, micSendsTo, micToggle, sourceOf, VOLUME_MAX, withSource, type AudioSettings, type Mode } from "./model";
import { loadAudio, loadMic, mediaStore, setAudio, setMic, startMedia } from "./sound";
import { SHARE_STATES, TEXTS } from "./texts";
import "./media.css";

// A control stays enabled while its change is on its way (`held`); what is done to it meanwhile is put
// back.

function Listening({ number, name }: { number: number; name: string }) {
  const audio = useStore(mediaStore, (m) => m.audio);
  const id = useId("media-audio");
  const [volume, setVolume] = useState<number | null>(null);
  const change = useAction((signal, next: AudioSettings, stopShare: boolean) => setAudio(next, stopShare, signal));
  const load = useAction((signal) => loadAudio(signal));
  useEffect(() => void load.run(), []);
  if (!audio) {
    return (
      <section class="card" aria-labelledby={`${id}-title`}>
        <h2 id={`${id}-title`}>{t(TEXTS.soundTitle)}</h2>
        <ErrorNote id={`${id}-load`} error={load.error} />
      </section>
    );
  }
  const { settings, status } = audio;
  const source = sourceOf(settings, number);
  const peer = status.peers.find((p) => p.deviceId === number) ?? null;
  const busy = change.state === "pending";
  const shownVolume = volume ?? Math.round(source.volume * 100);
  const setMode = (e: Event, mode: Mode) => {
    if (busy) (e.target as HTMLInputElement).checked = settings.mode === mode;
    else void change.run({ ...settings, mode }, false);
  };
  return (
    <section class="card" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.soundTitle)}</h2>
      <label class="check">
        <input type="checkbox" checked={settings.listen} {...held(busy)} aria-describedby={`${id}-error`}
          onChange={(e) => {
            const el = e.target as HTMLInputElement;
            if (busy) el.checked = settings.listen;
            else void change.run({ ...settings, listen: el.checked }, false);
          }} />
        {t(TEXTS.listen)}
      </label>
      <label class="check">
        <input type="checkbox" checked={source.enabled} disabled={!settings.listen} {...held(busy)} aria-describedby={`${id}-error`}
          onChange={(e) => {
            const el = e.target as HTMLInputElement;
            if (busy) el.checked = source.enabled;
            else void change.run(withSource(settings, number, { enabled: el.checked }), false);
          }} />
        {t(TEXTS.hearThis)}
      </label>
      <label for={`${id}-volume`}>{t(TEXTS.volume, name)}</label>
      <div class="row">
        <input id={`${id}-volume`} type="range" min={0} max={VOLUME_MAX * 100} step={5} value={shownVolume} disabled={!settings.listen}
          {...held(busy)} aria-valuetext={`%${shownVolume}`}
          onInput={(e) => {
            const el = e.target as HTMLInputElement;
            if (busy) el.value = String(shownVolume);
            else setVolume(Number(el.value));
          }}
          onChange={(e) => {
            if (busy) return;
            const v = Number((e.target as HTMLInputElement).value);
            setVolume(null);
            void change.run(withSource(settings, number, { volume: v / 100 }), false);
          }} />
        <span class="media-volume">%{shownVolume}</span>
      </div>
      <fieldset class="media-mode">
        <legend>{t(TEXTS.modeLegend)}</legend>
        <label class="check">
          <input type="radio" name={`${id}-mode`} checked={settings.mode === "mix"} {...held(busy)} onChange={(e) => setMode(e, "mix")} />
          {t(TEXTS.modeMix)}
        </label>
        <label class="check">
          <input type="radio" name={`${id}-mode`} checked={settings.mode === "follow"} {...held(busy)} onChange={(e) => setMode(e, "follow")} />
          {t(TEXTS.modeFollow)}
        </label>
      </fieldset>
      <p role="status" class={`media-state media-state-${peer?.state ?? "none"}`}>
        {peer ? t(TEXTS.peerState, t(SHARE_STATES[peer.state])) : t(TEXTS.peerNone)}
        {peer?.failure && <span class="reason"> · {t(TEXTS.failure, peer.failure)}</span>}
      </p>
      <p class="muted">{t(TEXTS.noLevels)}</p>
      {status.sharingTo?.deviceId === number && (
        <div class="notice">
          <p>{status.sharingTo.sending ? t(TEXTS.sharingTo) : t(TEXTS.sharingPaused)}</p>
          <StopShare settings={settings} />
        </div>
      )}
      <ErrorNote id={`${id}-error`} error={change.error} />
    </section>
  );
}

function StopShare({ settings }: { settings: AudioSettings }) {
  const stop = useAction((signal) => setAudio(settings, true, signal));
  return <ActionButton action={stop} label={t(TEXTS.stopShare)} kind="danger" />;
}

function Microphone({ number }: { number: number }) {
  const mic = useStore(mediaStore, (m) => m.mic);
  const id = useId("media-mic");
  const [allOff, setAllOff] = useState(false);
  const change = useAction(async (signal, on: boolean) => {
    if (!mic) return;
    const next = micToggle(mic.settings, mic.status.mode, number, on);
    await setMic(next.settings, false, signal);
    setAllOff(next.allOff);
  });
  const load = useAction((signal) => loadMic(signal));
  const stopServing = useAction((signal) => (mic ? setMic(mic.settings, true, signal) : Promise.resolve()));
  useEffect(() => void load.run(), []);
  if (!mic) {
    return (
      <section class="card" aria-labelledby={`${id}-title`}>
        <h2 id={`${id}-title`}>{t(TEXTS.micTitle)}</h2>
        <ErrorNote id={`${id}-load`} error={load.error} />
      </section>
    );
  }
  const target = mic.status.targets.find((x) => x.deviceId === number) ?? null;
  const busy = change.state === "pending";
  const sends = micSendsTo(mic.settings, mic.status.mode, number);
  return (
    <section class="card" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.micTitle)}</h2>
      <label class="check">
        <input type="checkbox" checked={sends} {...held(busy)} aria-describedby={`${id}-error`}
          onChange={(e) => {
            const el = e.target as HTMLInputElement;
            if (busy) el.checked = sends;
            else void change.run(el.checked);
          }} />
        {t(TEXTS.micSend)}
      </label>
      {allOff && <p class="warning">{t(TEXTS.micAllOff)}</p>}
      <p class="muted">{t(TEXTS.micViewed)}</p>
      {target && (
        <p role="status" class={`media-state media-state-${target.state}`}>
          {t(TEXTS.micState, t(SHARE_STATES[target.state]))}
          {target.failure && <span class="reason"> · {t(TEXTS.failure, target.failure)}</span>}
        </p>
      )}
      {mic.status.captureError && <p class="warning">{t(TEXTS.micCaptureError, mic.status.captureError)}</p>}
      {mic.status.serving?.deviceId === number && (
        <div class="notice">
          <p>{t(TEXTS.serving)}</p>
          <ActionButton action={stopServing} label={t(TEXTS.stopServing)} kind="danger" />
        </div>
      )}
      <ErrorNote id={`${id}-error`} error={change.error} />
    </section>
  );
}

export function SoundPanel({ device }: { device: DeviceRef }) {
  const number = deviceNumber(device.id);
  useEffect(() => startMedia(), []);
  if (number === null) return <p class="warning">{t(TEXTS.notLinkId)}</p>;
  const name = shown(device.name, 80);
  return (
    <div class="media-panel media-sound">
      <Listening number={number} name={name} />
      <Microphone number={number} />
    </div>
  );
}
