// What the clipboard holds, taken into this window: a picture shown as it is (a clip received from the
// device lands on the clipboard first), or the files copied in a file manager, each with its name, size
// and type. Files not yet allowed to this application are asked about in a system dialog first.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { formatBytes } from "../../../core/format";
import { t } from "../../../core/i18n";
import { ActionButton } from "../../../ui/ActionButton";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { pngSize, readPastedFiles, type PastedFile } from "../model";
import { CLIP } from "./texts";

interface Picture {
  readonly url: string;
  readonly w: number;
  readonly h: number;
  readonly bytes: number;
}

export function ClipPaste({ deviceId }: { deviceId: number }) {
  const [picture, setPicture] = useState<Picture | null>(null);
  const [noPicture, setNoPicture] = useState(false);
  const [files, setFiles] = useState<PastedFile[] | null>(null);
  // The picture's address lives as long as it is shown.
  useEffect(() => () => {
    if (picture) URL.revokeObjectURL(picture.url);
  }, [picture]);
  const image = useAction(async (signal) => {
    const answer = await call("clip_paste_image", {}, { signal });
    const bytes = answer instanceof Uint8Array ? answer : new Uint8Array(0);
    const size = bytes.length ? pngSize(bytes) : null;
    setNoPicture(!size);
    setPicture(size ? { url: URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: "image/png" })), ...size, bytes: bytes.length } : null);
  });
  const paste = useAction(async (signal) => {
    setFiles(readPastedFiles(await call("clip_paste_files", {}, { signal })));
  });
  return (
    <section class="clip-paste" aria-labelledby={`clip-paste-${deviceId}`}>
      <h3 id={`clip-paste-${deviceId}`}>{t(CLIP.paste)}</h3>
      <p class="muted">{t(CLIP.pasteAbout)}</p>
      <div class="row">
        <ActionButton action={image} label={t(CLIP.pasteImage)} pendingLabel={t(CLIP.pasting)} />
        <ActionButton action={paste} label={t(CLIP.pasteFiles)} pendingLabel={t(CLIP.pastingFiles)} />
      </div>
      {noPicture && <p role="status">{t(CLIP.noPicture)}</p>}
      {picture && (
        <figure class="clip-picture">
          <img src={picture.url} alt={t(CLIP.pictureAlt, picture.w, picture.h)} aria-label={t(CLIP.pictureAlt, picture.w, picture.h)} />
          <figcaption>{t(CLIP.pictureLine, picture.w, picture.h, formatBytes(picture.bytes))}</figcaption>
        </figure>
      )}
      {files !== null &&
        (files.length === 0 ? (
          <p role="status">{t(CLIP.noFiles)}</p>
        ) : (
          <>
            <p role="status">{t(CLIP.filesCount, files.length)}</p>
            <ul class="plain-list" aria-label={t(CLIP.filesList)}>
              {files.map((f) => (
                <li key={f.path} aria-label={shown(f.name, 120)}>
                  <bdi class="name">{shown(f.name, 120)}</bdi> · {formatBytes(f.size)} · <span class="muted">{shown(f.mime, 80)}</span>
                </li>
              ))}
            </ul>
          </>
        ))}
    </section>
  );
}
