// The page's language: Turkish, or English where the process's language is not Turkish. The rule is the
// back end's (app/src/lib/ui_lang): a language tag whose first two letters are "tr", in any case, is
// Turkish; anything else, the empty tag too, is English. The page reports its tag with app_set_ui_lang,
// so the back end's dialogs and notices speak the same language.

export type Lang = "tr" | "en";

// A text in both languages; `{}` marks where the arguments of `t` go, in order, and `{N}` the N-th one
// (from 0), for a language that names them in another order.
export interface Text {
  readonly tr: string;
  readonly en: string;
}

export function langOf(tag: string): Lang {
  return tag.length >= 2 && tag.slice(0, 2).toLowerCase() === "tr" ? "tr" : "en";
}

let current: Lang = "tr";

export function setLang(lang: Lang): void {
  current = lang;
}

export function lang(): Lang {
  return current;
}

export function fill(template: string, args: readonly (string | number)[]): string {
  let i = 0;
  return template.replace(/\{(\d*)\}/g, (whole, n: string) => {
    const at = n === "" ? i++ : Number(n);
    return at < args.length ? String(args[at]) : whole;
  });
}

export function t(text: Text, ...args: (string | number)[]): string {
  return fill(text[current], args);
}
