// The developer SDK, saved to a file the person chooses; it is kept only once its signed record, size
// and digest check out.
import { formatBytes } from "../../core/format";
import { t } from "../../core/i18n";
import { ActionButton } from "../../ui/ActionButton";
import { useId } from "../../ui/ids";
import { shown } from "../../ui/shown";
import { useAction } from "../../ui/useAction";
import { downloadSdk } from "./extensions";
import type { SdkSaved } from "./model";
import { TEXTS } from "./texts";

export function SdkCard() {
  const id = useId("ext-sdk");
  const download = useAction((signal) => downloadSdk(t(TEXTS.sdkSaveTitle), signal));
  const saved = download.state === "done" ? (download.result as SdkSaved | null) : null;
  return (
    <section class="card ext-sdk" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`}>{t(TEXTS.sdkTitle)}</h2>
      <p class="muted">{t(TEXTS.sdkAbout)}</p>
      <ActionButton action={download} label={t(TEXTS.sdkDownload)} pendingLabel={t(TEXTS.sdkDownloading)} />
      {saved && (
        <p role="status">
          <bdi>{t(TEXTS.sdkSaved, shown(saved.version, 40), shown(saved.path, 200), formatBytes(saved.size))}</bdi>
          <br />
          <span class="muted">
            SHA-256: <code dir="ltr">{saved.sha256}</code>
          </span>
        </p>
      )}
    </section>
  );
}
