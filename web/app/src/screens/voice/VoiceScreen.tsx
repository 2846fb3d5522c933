// Voice rooms: the connection to the voice server, the room, the microphone and speaker, who speaks.
import { useEffect, useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { ActionButton } from "../../ui/ActionButton";
import { ErrorNote } from "../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../ui/held";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { SubmitButton } from "../../ui/SubmitButton";
import { useAction } from "../../ui/useAction";
import { useNow } from "../../ui/useNow";
import { LevelMeter } from "./LevelMeter";
import { formProblem, isSilent, maxUsersOf, type ConnectForm, type FormProblem, type Member, type VoiceDevices } from "./model";
import { TEXTS } from "./texts";
import "./voice.css";
import {
  connect,
  disconnect,
  join,
  leave,
  loadDevices,
  muteMember,
  setDeafened,
  setMemberVolume,
  setMuted,
  chooseDevices,
  voiceStore,
} from "./voice";

const FIELDS: readonly { key: FormProblem; type: string; auto: string }[] = [
  { key: "host", type: "text", auto: "off" },
  { key: "port", type: "text", auto: "off" },
  { key: "apiKey", type: "text", auto: "off" },
  { key: "apiSecret", type: "password", auto: "off" },
  { key: "userId", type: "text", auto: "username" },
  { key: "displayName", type: "text", auto: "nickname" },
];

// Whether the service has stopped answering while connected, looked at again every second.
function useSilence(): boolean {
  const now = useNow(1000);
  return useStore(voiceStore, (v) => isSilent(v, now));
}

function ServerCard() {
  const phase = useStore(voiceStore, (v) => v.phase);
  const silent = useSilence();
  const serverError = useStore(voiceStore, (v) => v.error);
  const [form, setForm] = useState<ConnectForm>({ host: "", port: "", apiKey: "", apiSecret: "", userId: "", displayName: "" });
  const [problem, setProblem] = useState<FormProblem | null>(null);
  const id = useId("voice-server");
  const errorId = `${id}-error`;
  const open = useAction((signal) => connect(form, signal));
  const close = useAction((signal) => disconnect(signal));
  const pending = open.state === "pending";
  const submit = (e: Event) => {
    e.preventDefault();
    if (pending) return;
    const p = formProblem(form);
    setProblem(p);
    if (!p) void open.run();
  };
  const host = shown(form.host.trim() || "?", 80);
  const state =
    phase === "connected"
      ? silent ? t(TEXTS.stateSilent, host) : t(TEXTS.stateConnected, host)
      : phase === "lost" ? t(TEXTS.stateLost) : t(TEXTS.stateOff);
  return (
    <form class="card voice-server" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h2 id={`${id}-title`}>{t(TEXTS.server)}</h2>
      <p role="status" class={`voice-phase voice-phase-${silent ? "silent" : phase}`}>
        <span class="state-dot" aria-hidden="true" />
        {state}
      </p>
      {serverError && <p class="warning" role="alert">{t(TEXTS.serverSaid, shown(serverError, 300))}</p>}
      <div class="voice-fields">
        {FIELDS.map((f) => (
          <div class="voice-field" key={f.key}>
            <label for={`${id}-${f.key}`}>{t(TEXTS[f.key])}</label>
            <input id={`${id}-${f.key}`} type={f.type} autoComplete={f.auto} value={form[f.key]} readOnly={pending}
              inputMode={f.key === "port" ? "numeric" : undefined}
              aria-invalid={problem === f.key ? "true" : undefined} aria-describedby={errorId}
              onInput={(e) => setForm({ ...form, [f.key]: (e.target as HTMLInputElement).value })} />
          </div>
        ))}
      </div>
      <p class="muted">{t(TEXTS.unencrypted)}</p>
      <div class="row">
        <SubmitButton action={open} label={t(TEXTS.connect)} pendingLabel={t(TEXTS.connecting)} describedBy={errorId} />
        {phase !== "off" && <ActionButton action={close} label={t(TEXTS.disconnect)} kind="danger" />}
      </div>
      <ErrorNote id={errorId} error={problem ? { message: t(TEXTS.problem[problem]), hint: null, code: "missing" } : open.error} />
    </form>
  );
}

function RoomCard() {
  const v = useStore(voiceStore, (s) => s);
  const [roomId, setRoomId] = useState("");
  const [password, setPassword] = useState("");
  const [maxUsers, setMaxUsers] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const id = useId("voice-room");
  const errorId = `${id}-error`;
  const enter = useAction((signal) => {
    const max = maxUsersOf(maxUsers);
    return join(roomId, password, max === "bad" ? null : max, signal);
  });
  const exit = useAction((signal) => leave(signal));
  const off = v.phase === "off";
  const submit = (e: Event) => {
    e.preventDefault();
    if (enter.state === "pending") return;
    const max = maxUsersOf(maxUsers);
    const p = !roomId.trim() ? t(TEXTS.needRoom) : max === "bad" ? t(TEXTS.badMaxUsers) : null;
    setProblem(p);
    if (!p) void enter.run();
  };
  return (
    <form class="card voice-room" aria-labelledby={`${id}-title`} onSubmit={submit} noValidate>
      <h2 id={`${id}-title`}>{t(TEXTS.room)}</h2>
      <p role="status">
        {v.inRoom && v.roomId !== null ? t(TEXTS.inRoom, shown(v.roomId, 64), v.userCount, v.maxUsers) : t(TEXTS.notInRoom)}
      </p>
      <div class="voice-fields">
        <div class="voice-field">
          <label for={`${id}-name`}>{t(TEXTS.roomId)}</label>
          <input id={`${id}-name`} type="text" value={roomId} maxLength={64} aria-describedby={errorId}
            aria-invalid={problem === t(TEXTS.needRoom) ? "true" : undefined}
            onInput={(e) => setRoomId((e.target as HTMLInputElement).value)} />
        </div>
        <div class="voice-field">
          <label for={`${id}-password`}>{t(TEXTS.roomPassword)}</label>
          <input id={`${id}-password`} type="password" autoComplete="off" value={password} maxLength={32}
            onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
        </div>
        <div class="voice-field">
          <label for={`${id}-max`}>{t(TEXTS.maxUsers)}</label>
          <input id={`${id}-max`} type="text" inputMode="numeric" value={maxUsers} aria-describedby={errorId}
            aria-invalid={problem === t(TEXTS.badMaxUsers) ? "true" : undefined}
            onInput={(e) => setMaxUsers((e.target as HTMLInputElement).value)} />
        </div>
      </div>
      <div class="row">
        {off ? (
          <span class="action">
            <button type="submit" class="btn btn-primary" disabled aria-describedby={`${id}-why`}>{t(TEXTS.join)}</button>
            <span id={`${id}-why`} class="why">{t(TEXTS.connectFirst)}</span>
          </span>
        ) : (
          <SubmitButton action={enter} label={t(TEXTS.join)} pendingLabel={t(TEXTS.joining)} describedBy={errorId} />
        )}
        {v.inRoom && <ActionButton action={exit} label={t(TEXTS.leave)} />}
      </div>
      <ErrorNote id={errorId} error={problem ? { message: problem, hint: null, code: "missing" } : enter.error} />
    </form>
  );
}

function SoundCard() {
  const phase = useStore(voiceStore, (v) => v.phase);
  const mic = useStore(voiceStore, (v) => v.mic);
  const rtt = useStore(voiceStore, (v) => v.rttMs);
  const muted = useStore(voiceStore, (v) => v.muted);
  const deafened = useStore(voiceStore, (v) => v.deafened);
  const silent = useSilence();
  const id = useId("voice-sound");
  const mute = useAction((_s, on: boolean) => setMuted(on));
  const deaf = useAction((_s, on: boolean) => setDeafened(on));
  const off = phase === "off";
  return (
    <section class="card voice-sound" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.sound)}</h2>
      <LevelMeter label={t(TEXTS.micLevel)} rms={off || muted ? 0 : mic} />
      <label class="check">
        <input type="checkbox" checked={muted} disabled={off} {...held(mute.state === "pending")} aria-describedby={`${id}-mute-error`}
          onClick={(e) => pressWhileHeld(mute.state === "pending", e)}
          onChange={(e) => void mute.run((e.target as HTMLInputElement).checked)} />
        {t(TEXTS.micOff)}
      </label>
      <ErrorNote id={`${id}-mute-error`} error={mute.error} />
      <label class="check">
        <input type="checkbox" checked={deafened} disabled={off} {...held(deaf.state === "pending")} aria-describedby={`${id}-deaf-error`}
          onClick={(e) => pressWhileHeld(deaf.state === "pending", e)}
          onChange={(e) => void deaf.run((e.target as HTMLInputElement).checked)} />
        {t(TEXTS.deafen)}
      </label>
      <ErrorNote id={`${id}-deaf-error`} error={deaf.error} />
      {!off && (
        <p class="voice-rtt">
          {silent ? t(TEXTS.rttSilent) : rtt === null ? t(TEXTS.rttWaiting) : t(TEXTS.rtt, Math.round(rtt))}
        </p>
      )}
    </section>
  );
}

function DeviceChoice({ legend, names, fallback, chosen, onChoose, none }: {
  legend: string;
  names: readonly string[];
  fallback: string | null;
  chosen: string | null;
  onChoose: (name: string | null) => void;
  none: string;
}) {
  const group = useId("voice-dev");
  return (
    <fieldset class="voice-devices" aria-labelledby={`${group}-legend`}>
      <legend id={`${group}-legend`}>{legend}</legend>
      <label class="check">
        <input type="radio" name={group} checked={chosen === null} onChange={() => onChoose(null)} />
        {fallback ? t(TEXTS.systemDefault, shown(fallback, 80)) : t(TEXTS.systemDefaultNone)}
      </label>
      {names.map((n, i) => (
        <label class="check" key={`${i}:${n}`}>
          <input type="radio" name={group} checked={chosen === n} onChange={() => onChoose(n)} />
          <bdi>{shown(n, 80)}</bdi>
        </label>
      ))}
      {names.length === 0 && <p class="muted">{none}</p>}
    </fieldset>
  );
}

function DevicesCard() {
  const phase = useStore(voiceStore, (v) => v.phase);
  const [list, setList] = useState<VoiceDevices | null>(null);
  const [input, setInput] = useState<string | null>(null);
  const [output, setOutput] = useState<string | null>(null);
  const id = useId("voice-devices");
  const refresh = useAction(async (signal) => setList(await loadDevices(signal)));
  const apply = useAction((signal) => chooseDevices(input, output, signal));
  useEffect(() => void refresh.run(), []);
  return (
    <section class="card voice-devices-card" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.devices)}</h2>
      {list && (
        <div class="voice-device-groups">
          <DeviceChoice legend={t(TEXTS.input)} names={list.inputs} fallback={list.defaultInput} chosen={input} onChoose={setInput} none={t(TEXTS.noInputs)} />
          <DeviceChoice legend={t(TEXTS.output)} names={list.outputs} fallback={list.defaultOutput} chosen={output} onChoose={setOutput} none={t(TEXTS.noOutputs)} />
        </div>
      )}
      <div class="row">
        <ActionButton action={apply} label={t(TEXTS.useDevices)} kind="primary" />
        <ActionButton action={refresh} label={t(TEXTS.refreshDevices)} />
      </div>
      {apply.state === "done" && <p role="status">{phase === "off" ? t(TEXTS.devicesLater) : t(TEXTS.devicesNow)}</p>}
    </section>
  );
}

function MemberRow({ m }: { m: Member }) {
  const name = shown(m.id, 64);
  const [volume, setVolume] = useState(Math.round(m.volume * 100));
  const gain = useAction((_s, percent: number) => setMemberVolume(m.id, percent / 100));
  const mute = useAction((signal) => muteMember(m.id, !m.muted, signal));
  const id = useId("voice-member");
  return (
    <li class="voice-member" aria-label={name} data-speaking={m.speaking ? "1" : "0"}>
      <span class={`voice-speaking ${m.speaking ? "on" : ""}`} aria-hidden="true" />
      <bdi class="voice-member-name">{name}</bdi>
      <span class="voice-member-state">{m.speaking ? t(TEXTS.speaking) : t(TEXTS.silent)}</span>
      <input id={`${id}-vol`} type="range" min={0} max={200} step={5} value={volume} aria-label={t(TEXTS.memberVolume, name)}
        aria-valuetext={`%${volume}`} aria-describedby={`${id}-vol-error`}
        onInput={(e) => setVolume(Number((e.target as HTMLInputElement).value))}
        onChange={(e) => void gain.run(Number((e.target as HTMLInputElement).value))} />
      <ActionButton action={mute} label={m.muted ? t(TEXTS.unmute) : t(TEXTS.mute)}
        name={m.muted ? t(TEXTS.unmuteMember, name) : t(TEXTS.muteMember, name)} />
      <ErrorNote id={`${id}-vol-error`} error={gain.error} />
    </li>
  );
}

function MembersCard() {
  const members = useStore(voiceStore, (v) => v.members);
  const inRoom = useStore(voiceStore, (v) => v.inRoom);
  const id = useId("voice-members");
  if (!inRoom) return null;
  return (
    <section class="card voice-members" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.members)}</h2>
      {members.length === 0 ? (
        <p class="empty">{t(TEXTS.membersEmpty)}</p>
      ) : (
        <ul aria-labelledby={`${id}-title`}>
          {members.map((m) => <MemberRow key={m.id} m={m} />)}
        </ul>
      )}
    </section>
  );
}

export function VoiceScreen() {
  return (
    <section class="screen voice-screen" aria-labelledby="voice-title">
      <h1 id="voice-title" tabIndex={-1}>
        {t(TEXTS.title)}
      </h1>
      <p>{t(TEXTS.intro)}</p>
      <div class="voice-grid">
        <ServerCard />
        <RoomCard />
        <SoundCard />
        <DevicesCard />
        <MembersCard />
      </div>
    </section>
  );
}
