// Text from elsewhere (a device's or a peer's name) as a page shows it in a list: every character that
// would not show as itself is written "<U+XXXX>", as the native side's dialogs write it (control
// characters but TAB, bidi controls, invisible characters, blanks other than the space), and a text of
// more than `max` characters is cut there with "…". The whole text stays in the page's data.
(() => {
  "use strict";

  function blank(c) {
    return (c >= 0x09 && c <= 0x0d) || c === 0x85 || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a)
      || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000;
  }

  // Hidden, or drawn as nothing (the Hangul fillers, the tag block U+E0000 to U+E007F and the like);
  // the variation selectors U+FE00 to U+FE0F and U+E0100 to U+E01EF only choose how the character
  // before them is drawn, and stay.
  function invisible(c) {
    return c === 0xad || c === 0x34f || c === 0x61c || c === 0x115f || c === 0x1160 || c === 0x17b4 || c === 0x17b5
      || (c >= 0x180b && c <= 0x180f) || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e)
      || (c >= 0x2060 && c <= 0x206f) || c === 0x3164 || c === 0xfeff || c === 0xffa0 || (c >= 0xfff0 && c <= 0xfffb)
      || (c >= 0x1bca0 && c <= 0x1bca3) || (c >= 0x1d173 && c <= 0x1d17a) || (c >= 0xe0000 && c <= 0xe0fff && !(c >= 0xe0100 && c <= 0xe01ef));
  }

  function asCode(c) {
    if (c === 0x09) return false;
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || blank(c) || invisible(c);
  }

  // Cut as shown: a hidden character counts as its code, and a code is never split. Once past `max`,
  // the rest is cut whatever it holds: a name of any size is read only that far.
  function shown(text, max = 80) {
    const parts = [];
    let chars = 0;
    for (const ch of String(text ?? "")) {
      const c = ch.codePointAt(0);
      if (c >= 0xd800 && c <= 0xdfff) parts.push("\ufffd");  // a lone surrogate
      else if (asCode(c)) parts.push("<U+" + c.toString(16).toUpperCase().padStart(4, "0") + ">");
      else parts.push(ch);
      chars += [...parts[parts.length - 1]].length;
      if (chars > max) break;
    }
    if (chars <= max) return parts.join("");
    let out = "";
    let used = 0;
    let at = 0;
    for (const part of parts) {
      const n = [...part].length;
      if (used + n > max) break;
      out += part;
      used += n;
      at += 1;
    }
    return whole(out, parts.slice(at).join("")) + "\u2026";
  }

  // A cut that falls inside what a person reads as one character (a letter and its accents, the two
  // halves of a flag, an emoji and its skin tone) moves back to before it: the letter is never shown
  // other than it is, as an "e" for an "é".
  function whole(kept, rest) {
    const text = kept + rest;
    if (typeof Intl === "object" && typeof Intl.Segmenter === "function") {
      let end = 0;
      for (const { index } of new Intl.Segmenter(undefined, { granularity: "grapheme" }).segment(text)) {
        if (index > kept.length) break;
        end = index;
      }
      return kept.slice(0, end);
    }
    if (!/^\p{M}/u.test(rest)) return kept;
    return kept.replace(/\P{M}\p{M}*$/u, "");
  }

  window.velornText = Object.freeze({ shown });
})();
