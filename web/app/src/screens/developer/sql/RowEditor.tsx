// Changes to an opened table's rows: the cell chosen in the grid given a new value (or NULL), its row
// deleted after asking, both by the row's primary key; a new row added with the columns typed, the
// others left to the table's defaults. Each change reads the page again.
import { useEffect, useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { type Shown } from "../../../core/errors";
import { t } from "../../../core/i18n";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { cellOf, keyOfRow, valuesTyped, type TableName } from "./model";
import { TEXTS } from "./texts";

export interface EditedColumn {
  readonly name: string;
  readonly is_pk: boolean;
}

export function RowEditor(props: {
  sessionId: string;
  table: TableName;
  columns: readonly EditedColumn[];
  head: readonly string[];
  rows: readonly Record<string, unknown>[];
  chosen: { row: number; column: number } | null;
  first: number;
  onChanged: () => Promise<void>;
}) {
  const { sessionId, table, columns, head, rows, chosen, first, onChanged } = props;
  const base = useId("sql-rows");
  const f = (k: string) => `${base}-${k}`;
  const row = chosen ? rows[chosen.row] : undefined;
  const column = chosen ? head[chosen.column] : undefined;
  const key = keyOfRow(columns, row);
  const [value, setValue] = useState("");
  const [asNull, setAsNull] = useState(false);
  // The key of the row the person asked to delete, taken when asked: the rows may be read again since.
  const [asking, setAsking] = useState<{ key: Record<string, unknown>; label: string } | null>(null);
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [wrong, setWrong] = useState<Shown | null>(null);
  // The chosen cell's value as it is now, ready to change.
  useEffect(() => {
    const v = row && column ? row[column] : null;
    setAsNull(v === null || v === undefined);
    setValue(v === null || v === undefined ? "" : cellOf(v).full);
  }, [row, column]);

  const save = useAction(async (signal) => {
    if (!key || !column) return null;
    const n = await call("db_update", { sessionId, schema: table.schema, table: table.name, pk: key, values: { [column]: asNull ? null : value } }, { signal });
    await onChanged();
    return n;
  });
  const remove = useAction(async (signal, pk: Record<string, unknown>) => {
    const n = await call("db_delete", { sessionId, schema: table.schema, table: table.name, pk }, { signal });
    await onChanged();
    return n;
  });
  const add = useAction(async (signal) => {
    const values = valuesTyped(typed, columns.map((c) => c.name));
    if (Object.keys(values).length === 0) return setWrong({ message: t(TEXTS.needValue), hint: null, code: "missing" }), null;
    setWrong(null);
    const n = await call("db_insert", { sessionId, schema: table.schema, table: table.name, values }, { signal });
    setTyped({});
    await onChanged();
    return n;
  });
  const rowLabel = chosen ? String(chosen.row + first) : "";

  return (
    <section class="sql-row-tools" aria-labelledby={f("title")}>
      <h4 id={f("title")}>{t(TEXTS.rowTools)}</h4>
      {columns.every((c) => !c.is_pk) ? (
        <p class="muted">{t(TEXTS.noKey)}</p>
      ) : (
        chosen &&
        column &&
        row && (
          <form
            class="row sql-cell-edit"
            aria-label={t(TEXTS.chosenRow, rowLabel, shown(column, 60))}
            onSubmit={(e) => {
              e.preventDefault();
              if (save.state !== "pending") void save.run();
            }}
          >
            <span class="muted">
              <bdi>{t(TEXTS.chosenRow, rowLabel, shown(column, 60))}</bdi>
            </span>
            <label for={f("value")} class="visually-hidden">{t(TEXTS.newValue, shown(column, 60))}</label>
            <input id={f("value")} type="text" value={value} dir="auto" spellcheck={false} disabled={asNull} onInput={(e) => setValue((e.target as HTMLInputElement).value)} />
            <label class="check">
              <input type="checkbox" checked={asNull} onChange={(e) => setAsNull((e.target as HTMLInputElement).checked)} />
              {t(TEXTS.setNull)}
            </label>
            <button type="submit" class="btn" disabled={!key} {...held(save.state === "pending")} aria-describedby={f("save-err")} onClick={(e) => pressWhileHeld(save.state === "pending", e)}>
              {t(TEXTS.saveCell)}
            </button>
            <button type="button" class="btn btn-danger" disabled={!key} {...held(remove.state === "pending")} aria-describedby={f("del-err")} onClick={(e) => pressWhileHeld(remove.state === "pending", e) || (key && setAsking({ key, label: rowLabel }))}>
              {t(TEXTS.deleteRow)}
            </button>
          </form>
        )
      )}
      <ErrorNote id={f("save-err")} error={save.error} />
      <ErrorNote id={f("del-err")} error={remove.error} />
      {save.state === "done" && typeof save.result === "number" && <p role="status">{t(TEXTS.cellSaved, save.result)}</p>}
      {remove.state === "done" && typeof remove.result === "number" && <p role="status">{t(TEXTS.rowDeleted, remove.result)}</p>}
      <form
        class="sql-row-add"
        aria-label={t(TEXTS.addRow)}
        onSubmit={(e) => {
          e.preventDefault();
          if (add.state !== "pending") void add.run();
        }}
      >
        <div class="sql-fields">
          {columns.map((c) => (
            <span key={c.name}>
              <label for={`${f("new")}-${c.name}`}>
                <bdi>{shown(c.name, 60)}</bdi>
              </label>
              <input id={`${f("new")}-${c.name}`} type="text" dir="auto" spellcheck={false} value={typed[c.name] ?? ""}
                onInput={(e) => setTyped((old) => ({ ...old, [c.name]: (e.target as HTMLInputElement).value }))} />
            </span>
          ))}
        </div>
        <p class="muted">{t(TEXTS.addRowHint)}</p>
        <button type="submit" class="btn" {...held(add.state === "pending")} aria-describedby={f("add-err")} onClick={(e) => pressWhileHeld(add.state === "pending", e)}>
          {t(TEXTS.addRow)}
        </button>
        <ErrorNote id={f("add-err")} error={wrong ?? add.error} />
        {add.state === "done" && typeof add.result === "number" && <p role="status">{t(TEXTS.rowAdded, add.result)}</p>}
      </form>
      <ConfirmDialog
        open={asking !== null}
        title={t(TEXTS.deleteRowTitle, asking?.label ?? "")}
        confirmLabel={t(TEXTS.deleteRow)}
        danger
        onCancel={() => setAsking(null)}
        onConfirm={() => {
          const pk = asking?.key;
          setAsking(null);
          if (pk) void remove.run(pk);
        }}
      >
        <p>{t(TEXTS.deleteRowBody)}</p>
      </ConfirmDialog>
    </section>
  );
}
