// The account in the window's header, on every screen: who is signed in, or that nobody is.
import { t } from "../../core/i18n";
import { useStore } from "../../core/store";
import { accountStore } from "./account";
import { TEXTS } from "./texts";

export function AccountBadge() {
  const s = useStore(accountStore, (a) => a);
  let text = t(TEXTS.starting);
  if (s.phase === "signedOut") text = t(TEXTS.notSignedIn);
  if (s.phase === "signedIn") {
    const who = s.user?.username ?? s.device?.name ?? "?";
    text = s.offline ? t(TEXTS.badgeOffline, who) : who;
  }
  return (
    <a class="account-badge" href="#/account" data-phase={s.phase}>
      <span class="dot" aria-hidden="true" />
      {text}
    </a>
  );
}
