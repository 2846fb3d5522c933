// The Redis console's pure parts: a typed line split into arguments as a shell would (quotes, escapes),
// a reply drawn by its type, the commands that ask first, and command-name completion.

export type Parsed = { ok: true; args: string[] } | { ok: false; error: "quote" | "empty" };

const ESCAPES: Record<string, string> = { n: "\n", r: "\r", t: "\t", b: "\b", a: "\x07", '"': '"', "\\": "\\" };

// Words split by white space; "double quotes" take \n, \t, \xHH and \" escapes, 'single quotes' take
// only \'. A quote left open is an error, never a guess.
export function parseLine(line: string): Parsed {
  const args: string[] = [];
  let i = 0;
  const n = line.length;
  while (i < n) {
    while (i < n && /\s/.test(line[i])) i++;
    if (i >= n) break;
    let word = "";
    let inWord = true;
    while (i < n && inWord) {
      const ch = line[i];
      if (ch === '"') {
        i++;
        let closed = false;
        while (i < n) {
          const c = line[i];
          if (c === "\\" && i + 1 < n) {
            const e = line[i + 1];
            if (e === "x" && /^[0-9a-fA-F]{2}$/.test(line.slice(i + 2, i + 4))) {
              word += String.fromCharCode(parseInt(line.slice(i + 2, i + 4), 16));
              i += 4;
            } else {
              word += ESCAPES[e] ?? e;
              i += 2;
            }
          } else if (c === '"') {
            closed = true;
            i++;
            break;
          } else {
            word += c;
            i++;
          }
        }
        if (!closed) return { ok: false, error: "quote" };
      } else if (ch === "'") {
        i++;
        let closed = false;
        while (i < n) {
          const c = line[i];
          if (c === "\\" && line[i + 1] === "'") {
            word += "'";
            i += 2;
          } else if (c === "'") {
            closed = true;
            i++;
            break;
          } else {
            word += c;
            i++;
          }
        }
        if (!closed) return { ok: false, error: "quote" };
      } else if (/\s/.test(ch)) {
        inWord = false;
      } else {
        word += ch;
        i++;
      }
    }
    args.push(word);
  }
  return args.length ? { ok: true, args } : { ok: false, error: "empty" };
}

export type ReplyKind = "nil" | "integer" | "number" | "string" | "bool" | "array" | "map" | "empty";

export interface ReplyLine {
  readonly depth: number;
  readonly label: string;  // "1)", "key:" or ""
  readonly kind: ReplyKind;
  readonly text: string;
}

// A reply as the lines the console shows, each with its type: nil is never an empty string, an empty
// list says so, nested lists are indented.
export function replyLines(value: unknown, depth = 0, label = ""): ReplyLine[] {
  if (value === null || value === undefined) return [{ depth, label, kind: "nil", text: "(nil)" }];
  if (typeof value === "number") return [{ depth, label, kind: Number.isInteger(value) ? "integer" : "number", text: `(${Number.isInteger(value) ? "integer" : "double"}) ${value}` }];
  if (typeof value === "boolean") return [{ depth, label, kind: "bool", text: value ? "(true)" : "(false)" }];
  if (typeof value === "string") return [{ depth, label, kind: "string", text: JSON.stringify(value) }];
  if (Array.isArray(value)) {
    if (value.length === 0) return [{ depth, label, kind: "empty", text: "(empty array)" }];
    const out: ReplyLine[] = label ? [{ depth, label, kind: "array", text: "" }] : [];
    const inner = label ? depth + 1 : depth;
    value.forEach((v, i) => out.push(...replyLines(v, inner, `${i + 1})`)));
    return out;
  }
  const entries = Object.entries(value as Record<string, unknown>);
  if (entries.length === 0) return [{ depth, label, kind: "empty", text: "(empty map)" }];
  const out: ReplyLine[] = label ? [{ depth, label, kind: "map", text: "" }] : [];
  const inner = label ? depth + 1 : depth;
  for (const [k, v] of entries) out.push(...replyLines(v, inner, `${JSON.stringify(k)} =>`));
  return out;
}

// Commands that wipe or walk the whole keyspace: the console asks before it sends them.
export function needsConfirm(args: readonly string[]): "flushdb" | "flushall" | "keys" | null {
  const name = (args[0] ?? "").toUpperCase();
  if (name === "FLUSHDB") return "flushdb";
  if (name === "FLUSHALL") return "flushall";
  if (name === "KEYS") return "keys";
  return null;
}

export const COMMANDS = [
  "APPEND", "AUTH", "BITCOUNT", "BLPOP", "BRPOP", "CLIENT", "CONFIG", "COPY", "DBSIZE", "DECR", "DECRBY", "DEL", "ECHO",
  "EXISTS", "EXPIRE", "EXPIREAT", "FLUSHALL", "FLUSHDB", "GET", "GETDEL", "GETEX", "GETRANGE", "HDEL", "HEXISTS", "HGET",
  "HGETALL", "HINCRBY", "HKEYS", "HLEN", "HMGET", "HSCAN", "HSET", "HVALS", "INCR", "INCRBY", "INCRBYFLOAT", "INFO",
  "KEYS", "LINDEX", "LINSERT", "LLEN", "LPOP", "LPUSH", "LRANGE", "LREM", "LSET", "LTRIM", "MGET", "MSET", "OBJECT",
  "PERSIST", "PEXPIRE", "PING", "PTTL", "PUBLISH", "RANDOMKEY", "RENAME", "RPOP", "RPUSH", "SADD", "SCAN", "SCARD",
  "SDIFF", "SET", "SETEX", "SETNX", "SINTER", "SISMEMBER", "SMEMBERS", "SPOP", "SREM", "SSCAN", "STRLEN", "SUNION",
  "TIME", "TTL", "TYPE", "UNLINK", "XADD", "XLEN", "XRANGE", "ZADD", "ZCARD", "ZCOUNT", "ZINCRBY", "ZRANGE",
  "ZRANGEBYSCORE", "ZRANK", "ZREM", "ZSCAN", "ZSCORE",
] as const;

// The line with its first word completed when exactly one command begins with it, else the longest
// beginning all matches share; the line as it was when the word is past the first or nothing matches.
export function complete(line: string): string {
  const m = /^(\s*)(\S+)$/.exec(line);
  if (!m) return line;
  const word = m[2].toUpperCase();
  const hits = COMMANDS.filter((c) => c.startsWith(word));
  if (hits.length === 0) return line;
  if (hits.length === 1) return `${m[1]}${hits[0]} `;
  let common = hits[0] as string;
  for (const h of hits) while (!h.startsWith(common)) common = common.slice(0, -1);
  return common.length > word.length ? m[1] + common : line;
}

// --- The key browser ----------------------------------------------------------------------------

// One SCAN step's reply: the cursor to send next ("0" when the walk is over) and the names it gave;
// null for a reply of any other shape.
export function scanStep(reply: unknown): { cursor: string; keys: string[] } | null {
  if (!Array.isArray(reply) || reply.length !== 2) return null;
  const [cursor, keys] = reply;
  if (typeof cursor !== "string" || !/^\d+$/.test(cursor) || !Array.isArray(keys)) return null;
  if (!keys.every((k) => typeof k === "string")) return null;
  return { cursor, keys: keys as string[] };
}

// The listed names with those of a new step after them: SCAN may name a key again, which keeps its
// first place.
export function withNames(listed: readonly string[], added: readonly string[]): string[] {
  const seen = new Set(listed);
  const out = [...listed];
  for (const k of added) {
    if (!seen.has(k)) {
      seen.add(k);
      out.push(k);
    }
  }
  return out;
}

export type TtlUnit = "d" | "h" | "m" | "s";

// A TTL reply as the person reads it: no expiry (-1), the key gone (-2), or its time in at most its two
// largest units ("1 d 2 h", "5 m 3 s"); null for what is not a TTL reply.
export function ttlOf(ttl: unknown): { kind: "never" } | { kind: "gone" } | { kind: "left"; parts: [number, TtlUnit][] } | null {
  if (typeof ttl !== "number" || !Number.isInteger(ttl)) return null;
  if (ttl === -1) return { kind: "never" };
  if (ttl === -2) return { kind: "gone" };
  if (ttl < 0) return null;
  const sizes: [TtlUnit, number][] = [["d", 86400], ["h", 3600], ["m", 60], ["s", 1]];
  const first = sizes.findIndex(([, size]) => ttl >= size);
  if (first < 0) return { kind: "left", parts: [[0, "s"]] };
  const [unit, size] = sizes[first];
  const n = Math.floor(ttl / size);
  const parts: [number, TtlUnit][] = [[n, unit]];
  const next = sizes[first + 1];
  if (next) {
    const m = Math.floor((ttl - n * size) / next[1]);
    if (m > 0) parts.push([m, next[0]]);
  }
  return { kind: "left", parts };
}

export type ValueColumn = "index" | "item" | "member" | "field" | "value" | "score";

// A key's value (as redis_get shapes it by type) as the rows the value view draws: a string whole, a
// list by index, a set's members, a hash's fields, a sorted set's members with their scores. A type
// whose value is not read (a stream, a module's) is "unread".
export type ValueView =
  | { kind: "text"; text: string | null }
  | { kind: "rows"; columns: ValueColumn[]; rows: string[][] }
  | { kind: "unread" };

export function valueView(keyType: string, value: unknown): ValueView {
  const text = (v: unknown) => (typeof v === "string" ? v : v === null || v === undefined ? "" : JSON.stringify(v));
  if (keyType === "string") return { kind: "text", text: typeof value === "string" ? value : null };
  if (keyType === "list" && Array.isArray(value)) return { kind: "rows", columns: ["index", "item"], rows: value.map((v, i) => [String(i), text(v)]) };
  if (keyType === "set" && Array.isArray(value)) return { kind: "rows", columns: ["member"], rows: value.map((v) => [text(v)]) };
  if (keyType === "hash" && value && typeof value === "object" && !Array.isArray(value))
    return { kind: "rows", columns: ["field", "value"], rows: Object.entries(value as Record<string, unknown>).map(([k, v]) => [k, text(v)]) };
  if (keyType === "zset" && Array.isArray(value))
    return {
      kind: "rows",
      columns: ["member", "score"],
      rows: value.map((e) => {
        const { member, score } = (e ?? {}) as { member?: unknown; score?: unknown };
        return [text(member), score === null ? "±∞ / NaN" : text(score)];
      }),
    };
  return { kind: "unread" };
}

// A time to live as the person types it: whole seconds, or a number with a unit (90, 90s, 10m, 2h, 1d,
// and the Turkish sn, dk, sa, g), at least one second; an empty field is no expiry at all. Anything
// else (a fraction, a sign, an unknown unit, more than Redis keeps in milliseconds) is refused.
export type TtlTyped = { ok: true; seconds: number | null } | { ok: false };

const TTL_UNITS: Record<string, number> = { "": 1, s: 1, sn: 1, m: 60, dk: 60, h: 3600, sa: 3600, d: 86400, g: 86400 };
const TTL_MAX = Math.floor(Number.MAX_SAFE_INTEGER / 1000);

export function ttlTyped(text: string): TtlTyped {
  const v = text.trim().toLowerCase();
  if (v === "") return { ok: true, seconds: null };
  const m = /^(\d{1,16})\s*([a-z]*)$/.exec(v);
  if (!m || !Object.hasOwn(TTL_UNITS, m[2])) return { ok: false };
  const seconds = Number(m[1]) * TTL_UNITS[m[2]];
  if (seconds < 1 || seconds > TTL_MAX) return { ok: false };
  return { ok: true, seconds };
}
