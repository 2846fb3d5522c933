// The main window: the header with the product, the account state and the emergency stop; the sidebar of
// areas; the area's screen. The notices of web/ui (KVM notices, extension questions) keep their own
// places in the page outside this tree.
import { useEffect, useRef } from "preact/hooks";
import { t } from "../core/i18n";
import { AccountBadge } from "../screens/account/AccountBadge";
import { AREAS, areaOf } from "./areas";
import { EmergencyStop } from "./EmergencyStop";
import { useRoute } from "./router";
import { TEXTS } from "./texts";

export function App() {
  const route = useRoute();
  const area = areaOf(route);
  const main = useRef<HTMLElement>(null);
  const first = useRef(true);
  // After a move to another area, focus goes to its heading, so a keyboard or screen reader user lands
  // on the new screen and not at the top of the sidebar.
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    main.current?.querySelector<HTMLElement>("h1")?.focus();
  }, [area.id]);
  const Screen = area.screen;
  return (
    <div class="shell">
      <a class="skip" href="#main-content" onClick={(e) => { e.preventDefault(); main.current?.querySelector<HTMLElement>("h1")?.focus(); }}>
        {t(TEXTS.skip)}
      </a>
      <header class="topbar">
        <span class="brand">{t(TEXTS.product)}</span>
        <AccountBadge />
        <EmergencyStop />
      </header>
      <nav class="sidebar" aria-label={t(TEXTS.areas)}>
        <ul>
          {AREAS.map((a) => (
            <li key={a.id}>
              <a
                href={`#/${a.id}`}
                aria-current={a.id === area.id ? "page" : undefined}
                // The area already shown: the hash does not change, so the heading is focused here.
                onClick={a.id === area.id ? () => main.current?.querySelector<HTMLElement>("h1")?.focus() : undefined}
              >
                <span class="icon" aria-hidden="true">
                  {a.icon}
                </span>
                {t(a.label)}
              </a>
            </li>
          ))}
        </ul>
      </nav>
      <main id="main-content" ref={main} class="content" data-area={area.id}>
        {Screen ? (
          <Screen />
        ) : (
          <section class="screen">
            <h1 tabIndex={-1}>{t(area.label)}</h1>
            <p class="empty">{t(area.about)}</p>
            <p class="muted">{t(TEXTS.comingLater)}</p>
          </section>
        )}
      </main>
    </div>
  );
}
