// The step that joins the page's modules into its one inline script.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { bundle, BundleError } from "../../resources/bundle.mjs";

const PAGE = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "resources", "dashboard");

// Writes {path: text} into a fresh folder and joins from its main.mjs.
function join_(files) {
  const dir = mkdtempSync(join(tmpdir(), "quelm-bundle-"));
  try {
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(dirname(join(dir, name)), { recursive: true });
      writeFileSync(join(dir, name), text);
    }
    const out = bundle(join(dir, "main.mjs"));
    return { code: out.code, files: out.files.map((f) => relative(dir, f)) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("joined modules run once each, dependencies first, each in a scope of its own", () => {
  const { code, files } = join_({
    "main.mjs": [
      'import { twice, Counter as C } from "./lib/math.mjs";',
      "import {",
      "  greet,",
      "  late,",
      '} from "./views/hello.mjs";',
      "const local = 'main';",
      "log.push(`main ${twice(21)} ${greet('x')} ${new C().n} ${local}`);",
      "late().then((v) => log.push(`late ${v}`));",
    ].join("\n"),
    "lib/math.mjs": [
      "const local = 'math';",
      "log.push(`math ${local}`);",
      "function double(v) { return 2 * v; }",
      "export { double as twice };",
      "export class Counter { constructor() { this.n = 7; } }",
      "export const UNUSED = 1;",
    ].join("\n"),
    "views/hello.mjs": [
      "import { twice } from '../lib/math.mjs';",
      "const local = 'hello';",
      "log.push(`hello ${local}`);",
      "export function greet(who) { return `hi ${who} ${twice(1)}`; }",
      "export async function late() { return local; }",
      "// A text that mentions export and import mid-line is left alone.",
    ].join("\n"),
  });
  assert.deepEqual(files, ["lib/math.mjs", "views/hello.mjs", "main.mjs"]);
  const log = [];
  vm.runInNewContext(code, { log });
  return new Promise((resolve) => setImmediate(resolve)).then(() => {
    assert.deepEqual(log, ["math math", "hello hello", "main 42 hi x 2 7 main", "late hello"]);
  });
});

test("what the step cannot join stops the build with the file and the reason", () => {
  const cases = [
    ["an import cycle", { "main.mjs": 'import { a } from "./a.mjs";', "a.mjs": 'import { b } from "./b.mjs";\nexport const a = 1;', "b.mjs": 'import { a } from "./a.mjs";\nexport const b = 2;' },
      /import each other: a\.mjs -> b\.mjs -> a\.mjs/],
    ["a name the module does not export", { "main.mjs": 'import { nope } from "./a.mjs";', "a.mjs": "export const a = 1;" }, /imports "nope", which a\.mjs does not export/],
    ["a missing module", { "main.mjs": 'import { a } from "./gone.mjs";' }, /cannot read .*gone\.mjs \(imported by main\.mjs\)/],
    ["a package import", { "main.mjs": 'import { a } from "uplot";' }, /only from relative paths/],
    ["a default export", { "main.mjs": "export default 1;" }, /cannot join "export default 1;"/],
    ["a mutable export", { "main.mjs": "export let n = 1;" }, /cannot join "export let n = 1;"/],
    ["a namespace import", { "main.mjs": 'import * as a from "./a.mjs";', "a.mjs": "" }, /cannot join "import \* as a/],
    ["an indented export", { "main.mjs": "{\n  export const a = 1;\n}" }, /cannot join "export const a = 1;"/],
    ["an export given twice", { "main.mjs": "export const a = 1;\nexport { a };" }, /exports "a" twice/],
    ["a script end tag", { "main.mjs": 'const s = "</SCRIPT>";' }, /contains "<\/script"/],
  ];
  for (const [name, files, message] of cases) {
    assert.throws(() => join_(files), (e) => e instanceof BundleError && message.test(e.message), name);
  }
});

test("the page joins from main.mjs, uses every module in its folder, and parses", () => {
  const { code, files } = bundle(join(PAGE, "main.mjs"));
  const all = readdirSync(PAGE, { recursive: true }).filter((f) => f.endsWith(".mjs")).map((f) => join(PAGE, f));
  assert.deepEqual([...files].sort(), all.sort());
  assert.doesNotThrow(() => new vm.Script(code));
});
