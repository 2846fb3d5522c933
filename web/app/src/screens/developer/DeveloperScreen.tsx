// Developer tools: one tab per tool. A tool's panel stays mounted while another tab is shown, so a
// terminal or a query keeps its session and its scroll position when the person looks elsewhere.
import { useState } from "preact/hooks";
import { t } from "../../core/i18n";
import { Tabs } from "../../ui/Tabs";
import { TEXTS } from "./texts";
import { DEV_TOOLS } from "./tools";

export function DeveloperScreen() {
  const [chosen, setChosen] = useState(DEV_TOOLS[0]?.id ?? "");
  const [seen, setSeen] = useState<ReadonlySet<string>>(() => new Set(chosen ? [chosen] : []));
  const choose = (id: string) => {
    setChosen(id);
    setSeen((s) => (s.has(id) ? s : new Set([...s, id])));
  };
  return (
    <section class="screen developer">
      <h1 tabIndex={-1}>{t(TEXTS.title)}</h1>
      {DEV_TOOLS.length === 0 ? (
        <p class="empty">{t(TEXTS.none)}</p>
      ) : (
        <Tabs label={t(TEXTS.title)} items={DEV_TOOLS.map((d) => ({ id: d.id, label: t(d.label) }))} chosen={chosen} onChoose={choose}>
          {DEV_TOOLS.filter((d) => seen.has(d.id)).map((d) => (
            <div key={d.id} hidden={d.id !== chosen}>
              <d.Panel />
            </div>
          ))}
        </Tabs>
      )}
    </section>
  );
}
