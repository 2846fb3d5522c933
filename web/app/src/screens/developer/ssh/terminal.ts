// One terminal emulator for one session: xterm.js with its fit, search and web-links add-ons, drawn by
// WebGL while the engine gives a context and by xterm's own DOM renderer otherwise (or when the person
// turns WebGL off). The emulator lives as long as its session's tab, whichever screen is shown: its
// element is moved into the page where the tab is drawn, so the scroll-back survives a visit to another
// area.
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon, type ISearchOptions } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal, type ITheme } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { FlowGate } from "./model";

// Bytes the emulator may have waiting to be parsed before the session is held back, and the level at
// which it goes on: a few frames of parsing either way, never megabytes.
export const FLOW_HIGH = 1 << 20;
export const FLOW_LOW = 256 << 10;

const THEME: ITheme = {
  background: "#1d2430",
  foreground: "#e6e9ef",
  cursor: "#f2a900",
  cursorAccent: "#1d2430",
  selectionBackground: "#3d5a8a",
  black: "#1d2430",
  red: "#e06c75",
  green: "#98c379",
  yellow: "#e5c07b",
  blue: "#61afef",
  magenta: "#c678dd",
  cyan: "#56b6c2",
  white: "#d5dae1",
  brightBlack: "#5a6372",
  brightRed: "#ff7b86",
  brightGreen: "#b5e890",
  brightYellow: "#ffd68a",
  brightBlue: "#8cc8ff",
  brightMagenta: "#e2a2f5",
  brightCyan: "#7fd8e3",
  brightWhite: "#ffffff",
};

export const SEARCH_DECORATIONS: ISearchOptions["decorations"] = {
  matchBackground: "#5a4a00",
  matchOverviewRuler: "#e5c07b",
  activeMatchBackground: "#9a5b00",
  activeMatchBorder: "#f2a900",
  activeMatchColorOverviewRuler: "#f2a900",
};

export type Renderer = "webgl" | "dom";

export interface TerminalEvents {
  // Keys and pasted text for the server.
  input(data: string): void;
  resize(cols: number, rows: number): void;
  // The output is held back (true) or goes on (false).
  hold(paused: boolean): void;
  link(uri: string): void;
  paste(text: string): void;
  selection(text: string): void;
  renderer(now: Renderer, lost: boolean): void;
  search(index: number, count: number): void;
}

export class TerminalHandle {
  readonly term: Terminal;
  readonly host: HTMLDivElement;
  private readonly fit = new FitAddon();
  readonly search = new SearchAddon({ highlightLimit: 2000 });
  private webgl: WebglAddon | null = null;
  private opened = false;
  private readonly gate: FlowGate;
  private observer: ResizeObserver | null = null;
  private wantWebgl = true;
  private webglLost = false;
  private lastSize = "";

  constructor(private readonly events: TerminalEvents) {
    this.term = new Terminal({
      allowProposedApi: true,
      scrollback: 10_000,
      fontFamily: '"DejaVu Sans Mono", "Noto Sans Mono", monospace',
      fontSize: 14,
      theme: THEME,
      cursorBlink: true,
      convertEol: false,
    });
    this.host = document.createElement("div");
    this.host.className = "terminal-host";
    this.gate = new FlowGate(FLOW_HIGH, FLOW_LOW, (paused) => this.events.hold(paused));
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.loadAddon(new WebLinksAddon((event, uri) => {
      event.preventDefault();
      this.events.link(uri);
    }));
    this.term.onData((data) => this.events.input(data));
    this.term.onBinary((data) => this.events.input(data));
    this.term.onResize(({ cols, rows }) => this.events.resize(cols, rows));
    this.term.onSelectionChange(() => {
      if (this.term.hasSelection()) this.events.selection(this.term.getSelection());
    });
    this.search.onDidChangeResults(({ resultIndex, resultCount }) => this.events.search(resultIndex, resultCount));
    // Keys the page keeps for itself: copy, paste and search with Shift; the rest are the server's.
    this.term.attachCustomKeyEventHandler((e) => {
      if (e.type !== "keydown" || !e.ctrlKey || !e.shiftKey || e.altKey) return true;
      const key = e.key.toLowerCase();
      return key !== "v" && key !== "c" && key !== "f";
    });
    // A paste reaches the page first: more than one line is confirmed before it goes to the server.
    this.host.addEventListener(
      "paste",
      (e) => {
        e.preventDefault();
        e.stopImmediatePropagation();
        const text = e.clipboardData?.getData("text/plain") ?? "";
        if (text) this.events.paste(text);
      },
      { capture: true },
    );
  }

  // Puts the emulator's element into `parent` (the tab as the page draws it now).
  attach(parent: HTMLElement): void {
    if (this.host.parentElement !== parent) parent.appendChild(this.host);
    if (!this.opened) {
      this.term.open(this.host);
      this.opened = true;
      this.useRenderer(this.wantWebgl);
    }
    this.observer?.disconnect();
    this.observer = new ResizeObserver(() => this.refit());
    this.observer.observe(this.host);
    this.refit();
  }

  detach(): void {
    this.observer?.disconnect();
    this.observer = null;
    this.host.remove();
  }

  private refit(): void {
    // A hidden tab has no size: nothing to fit, and no resize goes to the server.
    if (!this.host.isConnected || this.host.clientWidth === 0 || this.host.clientHeight === 0) return;
    const dims = this.fit.proposeDimensions();
    if (!dims || !Number.isFinite(dims.cols) || !Number.isFinite(dims.rows)) return;
    const size = `${dims.cols}x${dims.rows}`;
    if (size === this.lastSize && this.term.cols === dims.cols && this.term.rows === dims.rows) return;
    this.lastSize = size;
    this.fit.fit();
  }

  get renderer(): Renderer {
    return this.webgl ? "webgl" : "dom";
  }

  get webglUnavailable(): boolean {
    return this.webglLost;
  }

  // WebGL when asked for and the engine gives a context; xterm's DOM renderer otherwise.
  useRenderer(webgl: boolean): void {
    this.wantWebgl = webgl;
    if (!this.opened) return;
    if (!webgl || this.webglLost) {
      if (this.webgl) {
        this.webgl.dispose();
        this.webgl = null;
      }
      this.events.renderer("dom", this.webglLost);
      return;
    }
    if (this.webgl) return;
    try {
      const addon = new WebglAddon();
      addon.onContextLoss(() => {
        this.webglLost = true;
        addon.dispose();
        if (this.webgl === addon) this.webgl = null;
        this.events.renderer("dom", true);
      });
      this.term.loadAddon(addon);
      this.webgl = addon;
      this.events.renderer("webgl", false);
    } catch {
      this.webglLost = true;
      this.webgl = null;
      this.events.renderer("dom", true);
    }
  }

  // Output of the session: into the write queue, counted until the emulator has parsed it.
  write(bytes: Uint8Array): void {
    const n = bytes.length;
    this.gate.wrote(n);
    this.term.write(bytes, () => this.gate.shown(n));
  }

  get queued(): number {
    return this.gate.queued;
  }

  get holding(): boolean {
    return this.gate.holding;
  }

  focus(): void {
    this.term.focus();
  }

  dispose(): void {
    this.detach();
    this.webgl?.dispose();
    this.term.dispose();
  }
}
