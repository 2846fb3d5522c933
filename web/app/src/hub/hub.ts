// The main window's hub connection, owned here: started once this computer is signed in as a device
// (at start, or when sync reports the device ready), stopped at sign-out. It carries the service's pushes
// to their commands and this device's `link:signal-out` signals to the service.
import { aboutStore, loadAbout } from "../core/about";
import { call, on } from "../core/bridge";
import { Store } from "../core/store";
import { accountStore } from "../screens/account/account";
import { HubConnection, HUB_OFF, type HubSocket, type HubStatus } from "./connection";
import { hubUrl, readCredential } from "./protocol";
import { routeOf, type Route } from "./routes";

export const hubStore = new Store<HubStatus>(HUB_OFF);

let connection: HubConnection | null = null;

// The engine's WebSocket, as the connection uses it.
function engineSocket(url: string): HubSocket {
  const ws = new WebSocket(url);
  const s: HubSocket = {
    get readyState() {
      return ws.readyState;
    },
    onopen: null,
    onmessage: null,
    onclose: null,
    onerror: null,
    send: (text) => ws.send(text),
    close: (code, reason) => ws.close(code, reason),
  };
  ws.onopen = (e) => s.onopen?.(e);
  ws.onmessage = (e) => s.onmessage?.({ data: e.data });
  ws.onclose = (e) => s.onclose?.({ code: e.code, reason: e.reason });
  ws.onerror = (e) => s.onerror?.(e);
  return s;
}

function run(route: Route): Promise<unknown> {
  return call(route.command, route.args);
}

function log(text: string): void {
  console.warn(text);
  void call("dbg_log", { msg: text }).catch(() => {});
}

async function open(): Promise<void> {
  if (connection) {
    connection.start();
    return;
  }
  const about = aboutStore.get() ?? (await loadAbout());
  const url = hubUrl(about.serviceUrl);
  if (!url) {
    log(`hub: hizmet adresi wss için uygun değil (${about.serviceUrl})`);
    return;
  }
  if (connection) return;
  connection = new HubConnection({
    url,
    credential: async () => {
      const answer = await call("agent_hub_credential", {});
      return answer === null ? null : readCredential(answer);
    },
    socket: engineSocket,
    route: routeOf,
    run,
    ready: () => void call("program_remote_hub_ready", {}).catch((e: unknown) => log(`hub: program_remote_hub_ready: ${String(e)}`)),
    status: (s) => hubStore.set(s),
    log,
    timers: { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id as ReturnType<typeof setTimeout>) },
    random: Math.random,
  });
  connection.start();
}

function close(): void {
  connection?.stop();
}

export function startHub(): void {
  on("link:signal-out", (p) => {
    if (!p || typeof p !== "object") return;
    const out = p as { sessionId?: unknown; payload?: unknown };
    if (typeof out.sessionId === "string") connection?.sendSignal(out.sessionId, out.payload ?? null);
  });
  on("sync:device-ready", () => void open().catch((e: unknown) => log(`hub: ${String(e)}`)));
  // Signed in with this computer's device in place (sync attached, or as sync last knew it when the
  // service did not answer at start): connect. The credential is read from sync's state, so not before.
  let phase = accountStore.get().phase;
  accountStore.subscribe(() => {
    const a = accountStore.get();
    const was = phase;
    phase = a.phase;
    if (a.phase === "signedIn" && a.device && a.registration.state === "idle") void open().catch((e: unknown) => log(`hub: ${String(e)}`));
    else if (a.phase === "signedOut" && was === "signedIn") close();
  });
  window.addEventListener("pagehide", close);
}
