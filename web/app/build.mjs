// Bundles the main window's page and its unit tests with esbuild. Run by the CMake build:
//
//   node build.mjs --modules BUILD/node_modules --out BUILD/dist --tests BUILD/tests
//
// The page goes to OUT/app/main.js and OUT/app/main.css (one script and one style sheet, loaded by
// web/ui/index.html; no inline script, no eval, nothing fetched at run time); the licences of the
// libraries bundled into it go to OUT/app/LICENSES.txt. Each test/NAME.test.ts becomes TESTS/NAME.test.mjs for
// `node --test`. Kept to what Node 18 runs.
import { mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

function option(name) {
  const at = process.argv.indexOf(name);
  if (at < 0 || at + 1 >= process.argv.length) {
    console.error("build.mjs: missing " + name);
    process.exit(2);
  }
  return resolve(process.argv[at + 1]);
}

const modules = option("--modules");
const out = option("--out");
const tests = option("--tests");
const esbuild = (await import(pathToFileURL(join(modules, "esbuild", "lib", "main.js")).href)).default;

// WebKitGTK 2.50's engine: no down-levelling is needed, and none of its output calls eval.
const common = {
  bundle: true,
  nodePaths: [modules],
  absWorkingDir: here,
  tsconfig: join(here, "tsconfig.json"),
  jsx: "automatic",
  jsxImportSource: "preact",
  logLevel: "warning",
  charset: "utf8",
};

mkdirSync(join(out, "app"), { recursive: true });
await esbuild.build({
  ...common,
  entryPoints: { main: join(here, "src", "main.tsx") },
  outdir: join(out, "app"),
  format: "iife",
  target: ["safari16"],
  minify: true,
  legalComments: "none",
  metafile: true,
}).then((result) => writeLicences(result.metafile));

// One licence text per package whose code is in the bundle, in name order.
function writeLicences(metafile) {
  const packages = new Set();
  for (const input of Object.keys(metafile.inputs)) {
    const m = /node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input.replace(/\\/g, "/"));
    if (m) packages.add(m[1]);
  }
  const parts = [];
  for (const name of [...packages].sort()) {
    const dir = join(modules, name);
    const file = readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
    if (!file) throw new Error(`build.mjs: ${name} is bundled but has no licence file`);
    const version = JSON.parse(readFileSync(join(dir, "package.json"), "utf8")).version;
    parts.push(`${name} ${version}\n\n${readFileSync(join(dir, file), "utf8").trim()}\n`);
  }
  const target = join(out, "app", "LICENSES.txt");
  writeFileSync(target + ".tmp", parts.join("\n" + "-".repeat(72) + "\n\n"));
  renameSync(target + ".tmp", target);
}

mkdirSync(tests, { recursive: true });
const testFiles = readdirSync(join(here, "test")).filter((f) => f.endsWith(".test.ts"));
await esbuild.build({
  ...common,
  entryPoints: testFiles.map((f) => join(here, "test", f)),
  outdir: tests,
  outExtension: { ".js": ".mjs" },
  platform: "node",
  format: "esm",
  target: ["node18"],
});
