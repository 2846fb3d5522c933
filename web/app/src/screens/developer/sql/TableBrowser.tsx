// The connected database's tables: listed on request, one opened shows its columns (type, nullable,
// default, primary key) and its rows a page at a time in the result grid, with the server's total, and
// its rows changed, deleted and added by their primary key (RowEditor).
import { useState } from "preact/hooks";
import { call } from "../../../core/bridge";
import { t } from "../../../core/i18n";
import { ActionButton } from "../../../ui/ActionButton";
import { ConfirmDialog } from "../../../ui/ConfirmDialog";
import { ErrorNote } from "../../../ui/ErrorNote";
import { held, pressWhileHeld } from "../../../ui/held";
import { useId } from "../../../ui/ids";
import { shown } from "../../../ui/shown";
import { useAction } from "../../../ui/useAction";
import { VirtualList } from "../../../ui/VirtualList";
import { pageOf, tablesOf, uniqueColumns, type TableName } from "./model";
import { ResultGrid } from "./ResultGrid";
import { RowEditor } from "./RowEditor";
import { CreateTable } from "./CreateTable";
import { SchemaTools } from "./SchemaTools";
import { TEXTS } from "./texts";

const PAGE = 200;

interface Column {
  readonly name: string;
  readonly data_type: string;
  readonly nullable: boolean;
  readonly default: string | null;
  readonly is_pk: boolean;
}

interface Opened {
  readonly table: TableName;
  readonly columns: readonly Column[];
  readonly head: readonly string[];
  readonly rows: Record<string, unknown>[];
  readonly total: number | null;
  readonly offset: number;
}

const nameOf = (tb: TableName) => (tb.schema ? `${tb.schema}.${tb.name}` : tb.name);

function columnsOf(value: unknown): Column[] {
  if (!Array.isArray(value)) return [];
  return value.filter((c): c is Column => !!c && typeof c === "object" && typeof (c as Column).name === "string");
}

export function TableBrowser({ sessionId, defaultSchema }: { sessionId: string; defaultSchema: string }) {
  const base = useId("sql-tables");
  const [tables, setTables] = useState<TableName[] | null>(null);
  const [opened, setOpened] = useState<Opened | null>(null);
  const [chosen, setChosen] = useState<{ row: number; column: number } | null>(null);
  const [dropping, setDropping] = useState<TableName | null>(null);
  const list = useAction(async (signal) => {
    setTables(tablesOf(await call("db_tables", { sessionId }, { signal })));
  });
  const open = useAction(async (signal, table: TableName, offset: number) => {
    const [columns, page] = await Promise.all([
      opened && opened.table === table ? Promise.resolve(opened.columns) : call("db_columns", { sessionId, schema: table.schema, table: table.name }, { signal }).then(columnsOf),
      call("db_table_rows", { sessionId, schema: table.schema, table: table.name, limit: PAGE, offset }, { signal }) as Promise<Record<string, unknown> | null>,
    ]);
    const v = page ?? {};
    const head = Array.isArray(v.columns) ? uniqueColumns(v.columns as string[]) : columns.map((c) => c.name);
    setOpened({
      table,
      columns,
      head,
      rows: Array.isArray(v.rows) ? (v.rows as Record<string, unknown>[]) : [],
      total: typeof v.total === "number" ? v.total : null,
      offset,
    });
  });
  const drop = useAction(async (signal, table: TableName) => {
    await call("db_drop_table", { sessionId, schema: table.schema, table: table.name }, { signal });
    setOpened(null);
    await list.run();
    return nameOf(table);
  });
  const f = (k: string) => `${base}-${k}`;
  const page = opened ? pageOf(opened.offset, opened.rows.length, opened.total, PAGE) : null;
  const label = opened ? shown(nameOf(opened.table), 120) : "";

  return (
    <section class="card sql-tables" aria-labelledby={f("title")}>
      <div class="row">
        <h2 id={f("title")}>{t(TEXTS.tables)}</h2>
        <ActionButton action={list} label={t(TEXTS.listTables)} pendingLabel={t(TEXTS.listingTables)} />
      </div>
      {tables !== null && <p role="status">{tables.length === 0 ? t(TEXTS.noTables) : t(TEXTS.tableCount, tables.length)}</p>}
      {tables !== null && tables.length > 0 && (
        <VirtualList
          items={tables}
          rowHeight={32}
          height={Math.min(224, Math.max(64, tables.length * 32))}
          label={t(TEXTS.tableList)}
          keyOf={(tb) => `${tb.schema}\u0000${tb.name}`}
          row={(tb) => (
            <button
              type="button"
              class={`sql-table-name${opened?.table === tb ? " chosen" : ""}`}
              aria-label={t(TEXTS.openTable, shown(nameOf(tb), 200))}
              onClick={() => void open.run(tb, 0)}
            >
              <bdi>{shown(nameOf(tb), 200)}</bdi>
            </button>
          )}
        />
      )}
      {open.state === "pending" && (
        <p class="muted">
          {t(TEXTS.readingTable)}{" "}
          <button type="button" class="btn btn-plain btn-small" onClick={() => open.cancel()}>
            {t(TEXTS.cancel)}
          </button>
        </p>
      )}
      <ErrorNote id={f("open-err")} error={open.error} />
      <ErrorNote id={f("drop-err")} error={drop.error} />
      {drop.state === "done" && typeof drop.result === "string" && (
        <p role="status">
          <bdi>{t(TEXTS.tableDropped, shown(drop.result, 120))}</bdi>
        </p>
      )}
      {opened && page && (
        <section class="sql-table" aria-labelledby={f("table")}>
          <div class="row">
            <h3 id={f("table")}>
              <bdi>{t(TEXTS.tableOf, label)}</bdi>
            </h3>
            <button type="button" class="btn btn-danger" {...held(drop.state === "pending")} aria-describedby={f("drop-err")} onClick={(e) => pressWhileHeld(drop.state === "pending", e) || setDropping(opened.table)}>
              {t(TEXTS.dropTable)}
            </button>
          </div>
          <div class="sql-columns-wrap">
            <table class="sql-columns" aria-label={t(TEXTS.tableColumns)}>
              <thead>
                <tr>
                  {[TEXTS.colName, TEXTS.colType, TEXTS.colNull, TEXTS.colDefault, TEXTS.colKey].map((h) => (
                    <th key={h.en} scope="col">{t(h)}</th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {opened.columns.map((c) => (
                  <tr key={c.name}>
                    <td><bdi>{shown(c.name, 200)}</bdi></td>
                    <td>{shown(String(c.data_type ?? ""), 80)}</td>
                    <td>{c.nullable ? t(TEXTS.yes) : t(TEXTS.no)}</td>
                    <td><bdi>{c.default === null || c.default === undefined ? "" : shown(String(c.default), 200)}</bdi></td>
                    <td>{c.is_pk ? t(TEXTS.primaryKey) : ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          <div class="row">
            <p role="status">
              {page.from === 0
                ? t(TEXTS.pageEmpty)
                : page.total !== null
                  ? t(TEXTS.pageRows, page.from, page.to, page.total)
                  : t(TEXTS.pageRowsOpen, page.from, page.to)}
            </p>
            {/* At the first or the last page its button stays in the focus order, only marked unavailable: the
                person paging with the keyboard keeps the focus on it. */}
            <button type="button" class="btn" {...held(open.state === "pending")} aria-disabled={!page.before || open.state === "pending" ? "true" : undefined} onClick={(e) => pressWhileHeld(!page.before || open.state === "pending", e) || void open.run(opened.table, page.prevOffset)}>
              {t(TEXTS.prevPage)}
            </button>
            <button type="button" class="btn" {...held(open.state === "pending")} aria-disabled={!page.after || open.state === "pending" ? "true" : undefined} onClick={(e) => pressWhileHeld(!page.after || open.state === "pending", e) || void open.run(opened.table, page.nextOffset)}>
              {t(TEXTS.nextPage)}
            </button>
          </div>
          {opened.rows.length > 0 && (
            <ResultGrid
              key={`${nameOf(opened.table)}\u0000${opened.offset}`}
              columns={opened.head}
              rows={opened.rows}
              count={opened.rows.length}
              label={t(TEXTS.tableRows, label)}
              first={opened.offset + 1}
              onActive={(row, column) => setChosen({ row, column })}
            />
          )}
          <RowEditor
            key={nameOf(opened.table)}
            sessionId={sessionId}
            table={opened.table}
            columns={opened.columns}
            head={opened.head}
            rows={opened.rows}
            chosen={opened.rows.length > 0 ? chosen : null}
            first={opened.offset + 1}
            onChanged={() => open.run(opened.table, opened.offset)}
          />
        </section>
      )}
      <CreateTable sessionId={sessionId} defaultSchema={defaultSchema} onCreated={() => void list.run()} />
      <SchemaTools sessionId={sessionId} onChanged={() => void (tables !== null ? list.run() : Promise.resolve())} />
      <ConfirmDialog
        open={dropping !== null}
        title={t(TEXTS.dropTableTitle, shown(dropping ? nameOf(dropping) : "", 120))}
        confirmLabel={t(TEXTS.dropTable)}
        danger
        onCancel={() => setDropping(null)}
        onConfirm={() => {
          const table = dropping;
          setDropping(null);
          if (table) void drop.run(table);
        }}
      >
        <p>{t(TEXTS.dropTableBody)}</p>
      </ConfirmDialog>
    </section>
  );
}
