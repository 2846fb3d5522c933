// The SQL console's pure parts: how a cell reads in the grid, a result growing as its rows arrive, and
// the text a copied range becomes.

export type CellKind = "null" | "empty" | "number" | "bool" | "text" | "json";

export interface Cell {
  readonly kind: CellKind;
  readonly text: string;
  // The text was cut for the grid; the whole value is in `full`.
  readonly cut: boolean;
  readonly full: string;
}

// A cell's text in the grid stops here; the viewer shows the rest.
export const CELL_MAX = 200;

export function cellOf(value: unknown, max = CELL_MAX): Cell {
  if (value === null || value === undefined) return { kind: "null", text: "NULL", cut: false, full: "NULL" };
  if (typeof value === "number") return plain("number", String(value));
  if (typeof value === "boolean") return plain("bool", value ? "true" : "false");
  if (typeof value === "string") {
    if (value === "") return { kind: "empty", text: "", cut: false, full: "" };
    // A big integer travels as its decimal text: it is still a number.
    return cutText(/^-?\d+$/.test(value) && value.length > 15 ? "number" : "text", value, max);
  }
  return cutText("json", JSON.stringify(value), max);
}

function plain(kind: CellKind, text: string): Cell {
  return { kind, text, cut: false, full: text };
}

function cutText(kind: CellKind, full: string, max: number): Cell {
  // One line in the grid: line breaks and tabs show as marks, never as a taller row.
  const oneLine = full.length > max ? full.slice(0, max) : full;
  const text = oneLine.replace(/\r\n|\r|\n/g, "↵").replace(/\t/g, "→");
  return { kind, text: full.length > max ? text + "…" : text, cut: full.length > max, full };
}

// The head of a streamed answer: `{"columns":[…],"rows":[` (the text before its rows).
export function columnsOfHead(head: string): string[] | null {
  try {
    const v = JSON.parse(head + "]}") as { columns?: unknown };
    return Array.isArray(v.columns) && v.columns.every((c) => typeof c === "string") ? (v.columns as string[]) : null;
  } catch {
    return null;
  }
}

export interface QueryAnswer {
  readonly columns: readonly string[];
  readonly rows: readonly Record<string, unknown>[];
  readonly affected: number | null;
}

export function answerOf(value: unknown): QueryAnswer {
  const v = (value ?? {}) as Record<string, unknown>;
  return {
    columns: Array.isArray(v.columns) ? (v.columns as string[]) : [],
    rows: Array.isArray(v.rows) ? (v.rows as Record<string, unknown>[]) : [],
    affected: typeof v.affected === "number" ? v.affected : null,
  };
}

// A column name given twice keeps one place in the grid (the row object holds one value for it).
export function uniqueColumns(columns: readonly string[]): string[] {
  return [...new Set(columns)];
}

export type CopyFormat = "tsv" | "csv";

function fieldOf(value: unknown, format: CopyFormat): string {
  const text = value === null || value === undefined ? "" : typeof value === "object" ? JSON.stringify(value) : String(value);
  const sep = format === "tsv" ? "\t" : ",";
  if (text.includes(sep) || text.includes('"') || text.includes("\n") || text.includes("\r")) return `"${text.replace(/"/g, '""')}"`;
  return text;
}

// Rows `from`..`to` (inclusive, either order) and columns `c0`..`c1` with a header line, as TSV or CSV.
// NULL is an empty field; a field holding the separator, a quote or a line break is quoted.
export function copyRange(
  columns: readonly string[],
  rows: readonly Record<string, unknown>[],
  from: number,
  to: number,
  c0: number,
  c1: number,
  format: CopyFormat,
): string {
  const sep = format === "tsv" ? "\t" : ",";
  const [r0, r1] = from <= to ? [from, to] : [to, from];
  const [a, b] = c0 <= c1 ? [c0, c1] : [c1, c0];
  const cols = columns.slice(Math.max(0, a), b + 1);
  const lines = [cols.map((c) => fieldOf(c, format)).join(sep)];
  for (let i = Math.max(0, r0); i <= Math.min(rows.length - 1, r1); i++) lines.push(cols.map((c) => fieldOf(rows[i][c], format)).join(sep));
  return lines.join("\n") + "\n";
}

// The statement the editor runs: the selection when there is one, else the whole text.
export function statementOf(text: string, selStart: number, selEnd: number): string {
  const sel = selStart !== selEnd ? text.slice(Math.min(selStart, selEnd), Math.max(selStart, selEnd)) : text;
  return sel.trim();
}

// The editor's history: newest last, no two same in a row, at most `max`.
export function remember(history: readonly string[], sql: string, max = 50): string[] {
  if (!sql || history[history.length - 1] === sql) return [...history];
  return [...history, sql].slice(-max);
}

export const DEFAULT_PORT = { postgresql: 5432, mysql: 3306 } as const;
export type DbType = keyof typeof DEFAULT_PORT;

// Elapsed time as the console shows it: milliseconds under a second, else seconds with two decimals
// (a decimal comma in Turkish).
export function formatElapsed(ms: number, lang: "tr" | "en"): string {
  if (ms < 1000) return `${Math.max(0, Math.round(ms))} ms`;
  const s = (ms / 1000).toFixed(2);
  return `${lang === "tr" ? s.replace(".", ",") : s} s`;
}

// --- The table browser ---------------------------------------------------------------------------

export interface TableName {
  readonly schema: string;
  readonly name: string;
}

// The tables db_tables answers, each once, in the order given; any other shape is left out.
export function tablesOf(value: unknown): TableName[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: TableName[] = [];
  for (const t of value) {
    if (!t || typeof t !== "object") continue;
    const { schema, name } = t as Record<string, unknown>;
    if (typeof schema !== "string" || typeof name !== "string") continue;
    const key = `${schema}\u0000${name}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ schema, name });
  }
  return out;
}

// One page of a table's rows: where it starts and ends (1-based, as the person reads it), and whether
// there is a page before or after. The total is the server's count when it gave one; without it, a
// full page means there may be more.
export function pageOf(offset: number, shownRows: number, total: number | null, size: number) {
  const from = shownRows === 0 ? 0 : offset + 1;
  const to = offset + shownRows;
  const more = total !== null ? to < total : shownRows >= size;
  return { from, to, total, before: offset > 0, after: more, nextOffset: offset + size, prevOffset: Math.max(0, offset - size) };
}

// The objects below are keyed by the table's column names, whatever they are: each is made of its
// entries (an assignment to a key named "__proto__" would change the object's prototype instead, and
// the column would be missing from what the command is sent).

// The primary key of a row as the row commands take it ({column: value}), or null when the table has
// none or the row lacks one of its values: a row is never changed by a guess at which one it is.
export function keyOfRow(columns: readonly { readonly name: string; readonly is_pk: boolean }[], row: Readonly<Record<string, unknown>> | undefined): Record<string, unknown> | null {
  const keys = columns.filter((c) => c.is_pk);
  if (!row || keys.length === 0) return null;
  const out: [string, unknown][] = [];
  for (const k of keys) {
    if (!Object.hasOwn(row, k.name) || row[k.name] === null || row[k.name] === undefined) return null;
    out.push([k.name, row[k.name]]);
  }
  return Object.fromEntries(out);
}

// A new row's values as typed: a column left empty is left out, so the table's default applies.
export function valuesTyped(typed: Readonly<Record<string, string>>, columns: readonly string[]): Record<string, string> {
  const out: [string, string][] = [];
  for (const c of columns) if (Object.hasOwn(typed, c) && typeof typed[c] === "string" && typed[c] !== "") out.push([c, typed[c]]);
  return Object.fromEntries(out);
}

// The columns of a new table as the person filled its rows: a row left wholly empty is dropped, a row
// with only its name or only its type is an error (never a guess), an empty default is none.
export interface ColumnRow {
  readonly name: string;
  readonly dataType: string;
  readonly nullable: boolean;
  readonly isPk: boolean;
  readonly default: string;
}

export type ColumnDefs =
  | { ok: true; columns: { name: string; dataType: string; nullable: boolean; isPk: boolean; default: string | null }[] }
  | { ok: false; error: "none" | "half" | "twice" };

export function columnDefsOf(rows: readonly ColumnRow[]): ColumnDefs {
  const columns: { name: string; dataType: string; nullable: boolean; isPk: boolean; default: string | null }[] = [];
  const seen = new Set<string>();
  for (const r of rows) {
    const name = r.name.trim();
    const dataType = r.dataType.trim();
    if (!name && !dataType) continue;
    if (!name || !dataType) return { ok: false, error: "half" };
    if (seen.has(name)) return { ok: false, error: "twice" };
    seen.add(name);
    // A key column is never nullable.
    columns.push({ name, dataType, nullable: r.isPk ? false : r.nullable, isPk: r.isPk, default: r.default.trim() ? r.default.trim() : null });
  }
  return columns.length ? { ok: true, columns } : { ok: false, error: "none" };
}
