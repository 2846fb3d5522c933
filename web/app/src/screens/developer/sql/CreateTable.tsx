// A new table: its schema and name, and its columns a row each (name, type, may be empty, primary key,
// default), rows added and taken away; what is typed stays through a refusal.
import { useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { type Shown } from "../../../core/errors";
import { t } from "../../../core/i18n";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { columnDefsOf, type ColumnRow } from "./model";
import { TEXTS } from "./texts";

const EMPTY: ColumnRow = { name: "", dataType: "", nullable: true, isPk: false, default: "" };
const TYPES = ["integer", "bigint", "text", "varchar(255)", "boolean", "numeric", "date", "timestamp", "json"];
const WHY = { none: TEXTS.colsNone, half: TEXTS.colsHalf, twice: TEXTS.colsTwice };

export function CreateTable({ sessionId, defaultSchema, onCreated }: { sessionId: string; defaultSchema: string; onCreated: () => void }) {
  const base = useId("sql-new-table");
  const f = (k: string) => `${base}-${k}`;
  const [schema, setSchema] = useState(defaultSchema);
  const [name, setName] = useState("");
  const [rows, setRows] = useState<ColumnRow[]>([EMPTY]);
  const [wrong, setWrong] = useState<Shown | null>(null);
  const change = (i: number, part: Partial<ColumnRow>) => setRows((old) => old.map((r, j) => (j === i ? { ...r, ...part } : r)));
  const create = useAction(async (signal) => {
    const defs = columnDefsOf(rows);
    if (!name.trim()) return setWrong({ message: t(TEXTS.needName), hint: null, code: "missing" }), null;
    if (!defs.ok) return setWrong({ message: t(WHY[defs.error]), hint: null, code: defs.error }), null;
    setWrong(null);
    await call("db_create_table", { sessionId, schema: schema.trim(), table: name.trim(), columns: defs.columns }, { signal });
    const made = schema.trim() ? `${schema.trim()}.${name.trim()}` : name.trim();
    setName("");
    setRows([EMPTY]);
    onCreated();
    return made;
  });
  return (
    <form
      class="sql-new-table"
      aria-label={t(TEXTS.createTable)}
      onSubmit={(e) => {
        e.preventDefault();
        if (create.state !== "pending") void create.run();
      }}
    >
      <h3>{t(TEXTS.createTable)}</h3>
      <div class="sql-fields">
        <span>
          <label for={f("schema")}>{t(TEXTS.newTableSchema)}</label>
          <input id={f("schema")} type="text" value={schema} dir="auto" spellcheck={false} onInput={(e) => setSchema((e.target as HTMLInputElement).value)} />
        </span>
        <span class="wide">
          <label for={f("name")}>{t(TEXTS.newTableName)}</label>
          <input id={f("name")} type="text" value={name} dir="auto" spellcheck={false} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </span>
      </div>
      <datalist id={f("types")}>
        {TYPES.map((ty) => (
          <option key={ty} value={ty} />
        ))}
      </datalist>
      <fieldset>
        <legend>{t(TEXTS.columnsOfNew)}</legend>
        {rows.map((r, i) => {
          const n = i + 1;
          return (
            <div class="row sql-new-column" key={i}>
              <input type="text" aria-label={t(TEXTS.colNameN, n)} placeholder={t(TEXTS.colName)} value={r.name} dir="auto" spellcheck={false} onInput={(e) => change(i, { name: (e.target as HTMLInputElement).value })} />
              <input type="text" aria-label={t(TEXTS.colTypeN, n)} placeholder={t(TEXTS.colType)} list={f("types")} value={r.dataType} spellcheck={false} onInput={(e) => change(i, { dataType: (e.target as HTMLInputElement).value })} />
              <label class="check">
                <input type="checkbox" checked={r.isPk ? false : r.nullable} disabled={r.isPk} aria-label={t(TEXTS.colNullN, n)} onChange={(e) => change(i, { nullable: (e.target as HTMLInputElement).checked })} />
                {t(TEXTS.colNull)}
              </label>
              <label class="check">
                <input type="checkbox" checked={r.isPk} aria-label={t(TEXTS.colKeyN, n)} onChange={(e) => change(i, { isPk: (e.target as HTMLInputElement).checked })} />
                {t(TEXTS.primaryKey)}
              </label>
              <input type="text" aria-label={t(TEXTS.colDefaultN, n)} placeholder={t(TEXTS.colDefault)} value={r.default} spellcheck={false} onInput={(e) => change(i, { default: (e.target as HTMLInputElement).value })} />
              {rows.length > 1 && (
                <button type="button" class="btn btn-plain btn-small" aria-label={t(TEXTS.removeColumnN, n)} onClick={() => setRows((old) => old.filter((_, j) => j !== i))}>
                  ✕
                </button>
              )}
            </div>
          );
        })}
        <button type="button" class="btn btn-plain" onClick={() => setRows((old) => [...old, EMPTY])}>
          {t(TEXTS.addColumn)}
        </button>
      </fieldset>
      <button type="submit" class="btn btn-primary" {...held(create.state === "pending")} aria-describedby={f("err")} onClick={(e) => pressWhileHeld(create.state === "pending", e)}>
        {t(TEXTS.createTable)}
      </button>
      <ErrorNote id={f("err")} error={wrong ?? create.error} />
      {create.state === "done" && typeof create.result === "string" && (
        <p role="status">
          <bdi>{t(TEXTS.tableCreated, shown(create.result, 120))}</bdi>
        </p>
      )}
    </form>
  );
}
