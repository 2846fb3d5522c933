// The account in the window's header, on every screen: who is signed in, or that nobody is.
import type { JSX } from "preact";
import { t } from "../../core/i18n";
import { shown } from "../../ui/shown";
import { useStore } from "../../core/store";
import { accountStore } from "./account";
import { TEXTS } from "./texts";

export function AccountBadge() {
  const s = useStore(accountStore, (a) => a);
  let text = t(TEXTS.starting);
  let name: JSX.Element | null = null;
  if (s.phase === "signedOut") text = t(TEXTS.notSignedIn);
  if (s.phase === "signedIn") {
    // The name comes from the service: isolated, its hiding and reordering marks shown as codes, and
    // cut so that the offline note after it stays in view.
    const who = shown(s.user?.username ?? s.device?.name ?? "?", 48);
    const [before, after] = (s.offline ? t(TEXTS.badgeOffline, "\u0000") : "\u0000").split("\u0000");
    name = (
      <>
        {before}
        <bdi class="account-name">{who}</bdi>
        {after}
      </>
    );
  }
  return (
    <a class="account-badge" href="#/account" data-phase={s.phase} data-offline={s.phase === "signedIn" && s.offline ? "" : undefined}>
      <span class="dot" aria-hidden="true" />
      {name ?? text}
    </a>
  );
}
