// A device's identity fingerprint (the code the pairing questions show), with a way to copy it.
import { call } from "../../core/bridge";
import type { Shown } from "../../core/errors";
import { t } from "../../core/i18n";
import { ActionButton } from "../../ui/ActionButton";
import { useAction } from "../../ui/useAction";
import { TEXTS } from "./texts";

export function Fingerprint({ value, error }: { value: string | null; error: Shown | null }) {
  const copy = useAction((signal) => call("clip_write_text", { text: value ?? "" }, { signal }));
  return (
    <div class="fingerprint">
      <span class="label">{t(TEXTS.fingerprint)}: </span>
      {value ? (
        <>
          <code class="fp" aria-label={`${t(TEXTS.fingerprint)}: ${value}`}>
            {value}
          </code>
          <ActionButton action={copy} label={t(TEXTS.copy)} name={t(TEXTS.copyFingerprint)} />
          {copy.state === "done" && <span role="status">{t(TEXTS.copied)}</span>}
          <p class="muted">{t(TEXTS.compareHint)}</p>
        </>
      ) : value === "" ? (
        <span class="muted">{t(TEXTS.fingerprintNone)}</span>
      ) : error ? (
        <span class="muted">{t(TEXTS.fingerprintUnknown, error.message)}</span>
      ) : (
        <span class="muted">…</span>
      )}
    </div>
  );
}
