// Turns the command table's schema (written by velorn_command_schema) into the types the page's calls
// are checked against: CommandArgs maps every command name to the object of arguments it reads.
//
//   node tools/commands-dts.mjs SCHEMA.json OUT.d.ts
import { readFileSync, renameSync, writeFileSync } from "node:fs";

const [schemaPath, outPath] = process.argv.slice(2);
if (!schemaPath || !outPath) {
  console.error("usage: commands-dts.mjs SCHEMA.json OUT.d.ts");
  process.exit(2);
}
const schema = JSON.parse(readFileSync(schemaPath, "utf8"));

// Records are read by their own readers (objects, or arrays of their fields): their members are
// checked where the page builds them, their key here.
const TYPES = {
  string: "string",
  boolean: "boolean",
  i32: "number",
  i64: "number",
  u8: "number",
  u16: "number",
  u32: "number",
  u64: "number",
  number: "number",
  "string[]": "readonly string[]",
  "integer[]": "readonly number[]",
  any: "unknown",
  object: "{ readonly [key: string]: unknown }",
  record: "unknown",
  channel: "VelornChannel",
};

const lines = [
  "// Generated from the command table by tools/commands-dts.mjs; do not edit.",
  "export interface VelornChannel {",
  "  toJSON(): { __velornChannel: number };",
  "}",
  "export interface CommandArgs {",
];
const modes = [];
for (const command of schema.commands) {
  const members = command.args.map((a) => {
    const type = TYPES[a.type];
    if (!type) throw new Error(`command ${command.name}: argument ${a.key} has an unknown type ${a.type}`);
    const note = a.record ? ` // ${a.record}` : "";
    return a.optional ? `    ${JSON.stringify(a.key)}?: ${type} | null;${note}` : `    ${JSON.stringify(a.key)}: ${type};${note}`;
  });
  lines.push(members.length ? `  ${JSON.stringify(command.name)}: {\n${members.join("\n")}\n  };` : `  ${JSON.stringify(command.name)}: { readonly [key: string]: never };`);
  modes.push(`  ${JSON.stringify(command.name)}: ${JSON.stringify(command.mode)};`);
}
lines.push("}", "export type CommandName = keyof CommandArgs;", "export interface CommandModes {", ...modes, "}", "");
const temp = outPath + ".tmp";
writeFileSync(temp, lines.join("\n"));
renameSync(temp, outPath);
