"use strict";
// The link indicator's page: it shows the state the back end hands it and nothing else. Every text is
// set as plain text; icons come only from the table below.
(function () {
  const ICONS = {
    input: ["M3 6h18v12H3z", "M7 10h.01M11 10h.01M15 10h.01M7 14h10"],
    screen: ["M3 4h18v12H3z", "M8 20h8M12 16v4"],
    audio: ["M4 9h4l5-4v14l-5-4H4z", "M16 9a4 4 0 0 1 0 6", "M19 6a8 8 0 0 1 0 12"],
    files: ["M6 2h9l5 5v15H6z", "M15 2v5h5"],
    mic: ["M9 4a3 3 0 0 1 6 0v7a3 3 0 0 1-6 0z", "M5 11a7 7 0 0 0 14 0", "M12 18v3M9 21h6"],
    drive: ["M3 7h18v10H3z", "M7 12h.01M11 12h6"],
  };
  const NS = "http://www.w3.org/2000/svg";

  function icon(name) {
    const svg = document.createElementNS(NS, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    for (const d of ICONS[name]) {
      const path = document.createElementNS(NS, "path");
      path.setAttribute("d", d);
      svg.appendChild(path);
    }
    return svg;
  }

  window.__vl = function (state) {
    if (typeof state !== "object" || state === null) return;
    document.getElementById("text").textContent = typeof state.text === "string" ? state.text : "";
    const stop = document.getElementById("stop");
    stop.textContent = typeof state.stop === "string" ? state.stop : "Stop";
    stop.title = typeof state.tip === "string" ? state.tip : "";
    const icons = document.getElementById("icons");
    icons.replaceChildren();
    if (Array.isArray(state.scopes)) {
      for (const name of state.scopes) {
        if (typeof name === "string" && Object.prototype.hasOwnProperty.call(ICONS, name)) icons.appendChild(icon(name));
      }
    }
  };

  // The dot's pulse, stepped by a timer: a CSS animation keeps the engine drawing at the display's
  // rate between its steps (a wake-up of this process and of the application's every frame for as
  // long as anything is shared), a timer only at each step.
  const PULSE = ["1", "0.675", "0.35", "0.675"];
  let pulse = 0;
  setInterval(() => {
    pulse = (pulse + 1) % PULSE.length;
    document.getElementById("dot").style.opacity = PULSE[pulse];
  }, 350);

  const raw = new URLSearchParams(location.search).get("s");
  let state = {};
  if (raw !== null) {
    try { state = JSON.parse(raw); } catch (_) { return; }
  }
  window.__vl(state);
})();
