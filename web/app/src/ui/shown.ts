// A name from outside (a folder, a device, a user) as lists show it: characters that would hide or
// reorder text appear as codes (web/ui/shown-text.js), and very long names are cut.
export function shown(text: string, max = 120): string {
  return window.velornText ? window.velornText.shown(text, max) : text;
}
