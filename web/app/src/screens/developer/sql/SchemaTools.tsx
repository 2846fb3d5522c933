// The connected server's schemas listed and dropped after asking (with their tables when the person
// says so), a schema or a database created by its name. Each change has the tables read again.
import { useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { type Shown } from "../../../core/errors";
import { t } from "../../../core/i18n";
import { ActionButton } from "../../../ui/ActionButton";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { TEXTS } from "./texts";

function namesOf(value: unknown): string[] {
  return Array.isArray(value) ? [...new Set(value.filter((v): v is string => typeof v === "string"))] : [];
}

function NamedCreate({ label, button, done, run }: { label: string; button: string; done: (name: string) => string; run: (name: string, signal: AbortSignal) => Promise<unknown> }) {
  const id = useId("sql-create");
  const [name, setName] = useState("");
  const [wrong, setWrong] = useState<Shown | null>(null);
  const create = useAction(async (signal) => {
    if (name.trim() === "") return setWrong({ message: t(TEXTS.needName), hint: null, code: "missing" }), null;
    setWrong(null);
    await run(name.trim(), signal);
    const made = name.trim();
    setName("");
    return made;
  });
  return (
    <form
      class="row"
      aria-label={button}
      onSubmit={(e) => {
        e.preventDefault();
        if (create.state !== "pending") void create.run();
      }}
    >
      <label for={id}>{label}</label>
      <input id={id} type="text" value={name} dir="auto" spellcheck={false} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      <button type="submit" class="btn" {...held(create.state === "pending")} aria-describedby={`${id}-err`} onClick={(e) => pressWhileHeld(create.state === "pending", e)}>
        {button}
      </button>
      <ErrorNote id={`${id}-err`} error={wrong ?? create.error} />
      {create.state === "done" && typeof create.result === "string" && (
        <p role="status">
          <bdi>{done(shown(create.result, 120))}</bdi>
        </p>
      )}
    </form>
  );
}

export function SchemaTools({ sessionId, onChanged }: { sessionId: string; onChanged: () => void }) {
  const base = useId("sql-schemas");
  const [schemas, setSchemas] = useState<string[] | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const [cascade, setCascade] = useState(false);
  const list = useAction(async (signal) => setSchemas(namesOf(await call("db_schemas", { sessionId }, { signal }))));
  const drop = useAction(async (signal, name: string, withTables: boolean) => {
    await call("db_drop_schema", { sessionId, name, cascade: withTables }, { signal });
    onChanged();
    await list.run();
    return name;
  });
  return (
    <section class="sql-schemas" aria-labelledby={`${base}-title`}>
      <div class="row">
        <h3 id={`${base}-title`}>{t(TEXTS.schemas)}</h3>
        <ActionButton action={list} label={t(TEXTS.listSchemas)} />
      </div>
      {schemas !== null && (
        <ul class="plain-list sql-schema-list" aria-label={t(TEXTS.schemaList)}>
          {schemas.map((s) => (
            <li key={s}>
              <bdi>{shown(s, 120)}</bdi>{" "}
              <button type="button" class="btn btn-plain btn-small" aria-label={t(TEXTS.dropSchemaOf, shown(s, 120))} onClick={() => { setCascade(false); setAsking(s); }}>
                {t(TEXTS.drop)}
              </button>
            </li>
          ))}
        </ul>
      )}
      <ErrorNote id={`${base}-drop-err`} error={drop.error} />
      {drop.state === "done" && typeof drop.result === "string" && (
        <p role="status">
          <bdi>{t(TEXTS.schemaDropped, shown(drop.result, 120))}</bdi>
        </p>
      )}
      <NamedCreate label={t(TEXTS.newSchema)} button={t(TEXTS.createSchema)} done={(n) => t(TEXTS.schemaCreated, n)}
        run={async (name, signal) => {
          await call("db_create_schema", { sessionId, name }, { signal });
          onChanged();
          if (schemas !== null) await list.run();
        }} />
      <NamedCreate label={t(TEXTS.newDatabase)} button={t(TEXTS.createDatabase)} done={(n) => t(TEXTS.databaseCreated, n)}
        run={(name, signal) => call("db_create_database", { sessionId, name }, { signal })} />
      <ConfirmDialog
        open={asking !== null}
        title={t(TEXTS.dropSchemaTitle, shown(asking ?? "", 120))}
        confirmLabel={t(TEXTS.drop)}
        danger
        onCancel={() => setAsking(null)}
        onConfirm={() => {
          const name = asking;
          setAsking(null);
          if (name !== null) void drop.run(name, cascade);
        }}
      >
        <p>{t(TEXTS.dropSchemaBody)}</p>
        <label class="check">
          <input type="checkbox" checked={cascade} onChange={(e) => setCascade((e.target as HTMLInputElement).checked)} />
          {t(TEXTS.cascade)}
        </label>
      </ConfirmDialog>
    </section>
  );
}
