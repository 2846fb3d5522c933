// A query whose rows reach the grid as the back end sends them, in pieces. Stopping it ends the request:
// the back end then cancels the statement on the server.
import { CommandError, WaitCancelled } from "../../../core/bridge";
import { columnsOfHead } from "./model";

export interface Streamed {
  readonly columns: readonly string[];
  readonly rows: readonly Record<string, unknown>[];
  readonly affected: number | null;
}

export async function runQuery(
  sessionId: string,
  sql: string,
  signal: AbortSignal,
  onRows: (columns: readonly string[], rows: readonly Record<string, unknown>[]) => void,
): Promise<Streamed> {
  if (signal.aborted) throw new WaitCancelled("db_query");
  let columns: string[] | null = null;
  try {
    const value = (await window.velorn.invoke(
      "db_query",
      { sessionId, sql },
      {
        signal,
        onRows: (rows, head) => {
          columns ??= columnsOfHead(head);
          if (columns) onRows(columns, rows as Record<string, unknown>[]);
        },
      },
    )) as Record<string, unknown> | null;
    const v = value ?? {};
    return {
      columns: Array.isArray(v.columns) ? (v.columns as string[]) : [],
      rows: Array.isArray(v.rows) ? (v.rows as Record<string, unknown>[]) : [],
      affected: typeof v.affected === "number" ? v.affected : null,
    };
  } catch (e) {
    if (signal.aborted) throw new WaitCancelled("db_query");
    throw e instanceof Error ? new CommandError("db_query", e.message, true) : new CommandError("db_query", e);
  }
}
