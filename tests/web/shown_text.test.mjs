// Names from elsewhere as the shell page shows them (web/ui/shown-text.js): hidden characters as
// codes, a cut as shown, and a name of any size read no further than its cut.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import test from "node:test";
import vm from "node:vm";

const path = new URL("../../web/ui/shown-text.js", import.meta.url);
const source = readFileSync(path, "utf8");

// `plain`: in an engine without a grapheme segmenter.
function load(plain = false) {
  const window = {};
  vm.runInNewContext(source, plain ? { window, Intl: undefined } : { window });
  return window.velornText;
}

test("a name is shown with its hidden characters as codes and cut as shown", () => {
  const { shown } = load();
  const cases = [
    ["ayse", 4, "ayse"],
    ["ayse!", 4, "ayse…"],
    ["ab\u200bcd", 10, "ab<U+200B>…"],
    ["ab\u200b", 10, "ab<U+200B>"],
    ["ab\u200b\u200b", 10, "ab<U+200B>…"],
    ["a\nb", 2, "a…"],
    ["fatura\u202efdp.exe", 80, "fatura<U+202E>fdp.exe"],
    ["😀😀😀", 2, "😀😀…"],
    // Never inside what is read as one character: a letter and its accents, a flag, a skin tone.
    ["cafe\u0301 kahve", 4, "caf…"],
    ["cafe\u0301 kahve", 5, "cafe\u0301…"],
    ["ko\u0308\u0323y", 3, "k…"],
    ["\u{1F1F9}\u{1F1F7}\u{1F1F9}\u{1F1F7}", 3, "\u{1F1F9}\u{1F1F7}…"],
    ["\u{1F44D}\u{1F3FD}!", 1, "…"],
    ["e\u0301", 1, "…"],
    ["x\ud800y", 80, "x\ufffdy"],
    [null, 80, ""],
  ];
  for (const [text, max, want] of cases) assert.equal(shown(text, max), want, JSON.stringify([text, max]));
});

test("without a grapheme segmenter a cut still keeps a letter with its accents", () => {
  const { shown } = load(true);
  const cases = [
    ["cafe\u0301 kahve", 4, "caf…"],
    ["cafe\u0301 kahve", 5, "cafe\u0301…"],
    ["ko\u0308\u0323y", 3, "k…"],
    ["e\u0301", 1, "…"],
    ["ayse!", 4, "ayse…"],
  ];
  for (const [text, max, want] of cases) assert.equal(shown(text, max), want, JSON.stringify([text, max]));
});

test("a name of millions of hidden characters is read only as far as its cut", () => {
  // In a process of little memory: written out whole as codes, the name would take hundreds of megabytes.
  const script = `
    const window = {};
    require("vm").runInNewContext(require("fs").readFileSync(${JSON.stringify(path.pathname)}, "utf8"), { window });
    const out = window.velornText.shown("\\u200b".repeat(8 * 1024 * 1024), 80);
    process.exit(out === "<U+200B>".repeat(10) + "\\u2026" ? 0 : 3);`;
  const run = spawnSync(process.execPath, ["--max-old-space-size=96", "-e", script], { encoding: "utf8" });
  assert.equal(run.status, 0, run.stderr.slice(-500));
});
