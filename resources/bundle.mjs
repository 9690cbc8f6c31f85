// Joins the dashboard page's ES modules into one classic script for the page's
// inline <script> block (the page loads nothing else: its security policy
// allows inline code only).
//
// Each module keeps a scope of its own: it becomes a function that runs once,
// after the modules it imports, and returns its exports. The modules use a
// small part of the module syntax, which is checked here so that a file the
// step cannot join fails the build instead of the page:
//   import { a, b as c } from "./other.mjs";   (relative paths, at the top level)
//   export function f() {}   export async function g() {}   export class K {}
//   export const x = ...;    export { a, b as c };
// Exports are constant (no `export let`), so handing a module's values over
// once is the same as the live bindings of real modules. The import graph
// must have no cycles: a module that has to reach back up (a view asking for
// a refresh) takes a function handed down to it instead.
import { readFileSync } from "node:fs";
import { dirname, relative, resolve } from "node:path";

const IDENT = /^[A-Za-z_$][\w$]*$/;
const IMPORT = /^import\s*\{([^}]*)\}\s*from\s*(["'])([^"'\n]+)\2[ \t]*;?[ \t]*$/gm;
const EXPORT_DECL = /^export[ \t]+((?:async[ \t]+)?function\*?[ \t]*|const[ \t]+|class[ \t]+)([A-Za-z_$][\w$]*)/gm;
const EXPORT_LIST = /^export\s*\{([^}]*)\}[ \t]*;?[ \t]*$/gm;

export class BundleError extends Error {}

// "a", "a as b" -> [["a", "a"], ["a", "b"]] (local name, name seen outside).
function specifiers(list, file, what) {
  const out = [];
  for (const part of list.split(",").map((s) => s.trim()).filter(Boolean)) {
    const m = /^([A-Za-z_$][\w$]*)(?:\s+as\s+([A-Za-z_$][\w$]*))?$/.exec(part);
    if (!m) throw new BundleError(`${file}: cannot read the ${what} "${part}"`);
    out.push([m[1], m[2] || m[1]]);
  }
  return out;
}

// Reads one module: its imports, its exports and its body without either.
function parse(file, text) {
  if (text.toLowerCase().includes("</script")) {
    throw new BundleError(`${file} contains "</script", which would end the page's inline block`);
  }
  const imports = [];
  let body = text.replace(IMPORT, (all, list, quote, from) => {
    if (!from.startsWith("./") && !from.startsWith("../")) {
      throw new BundleError(`${file}: imports only from relative paths, not "${from}"`);
    }
    imports.push({ from: resolve(dirname(file), from), names: specifiers(list, file, "import") });
    return "";
  });
  const exports = new Map(); // name seen outside -> local name
  const add = (local, name) => {
    if (exports.has(name)) throw new BundleError(`${file}: exports "${name}" twice`);
    exports.set(name, local);
  };
  body = body.replace(EXPORT_DECL, (all, kind, name) => {
    add(name, name);
    return `${kind}${name}`;
  });
  body = body.replace(EXPORT_LIST, (all, list) => {
    for (const [local, name] of specifiers(list, file, "export")) add(local, name);
    return "";
  });
  const left = /^[ \t]*(import|export)\b[^\n]*/m.exec(body);
  if (left && !/^[ \t]*import\s*\(/.test(left[0])) {
    throw new BundleError(`${file}: cannot join "${left[0].trim()}"; ` +
      "use `import { names } from \"./file.mjs\"` and `export` before a function, class or const, at the start of a line");
  }
  return { imports, exports, body };
}

// The name of the constant that holds a module's exports in the joined script.
function holder(root, file) {
  return `__mod_${relative(root, file).replace(/\.m?js$/, "").replace(/[^\w$]/g, "_")}`;
}

// Joins the module graph that starts at `entry`. Returns the script and the
// files it was made from (for the build's dependency list).
export function bundle(entry) {
  entry = resolve(entry);
  const root = dirname(entry);
  const mods = new Map(); // file -> parsed module
  const order = []; // dependencies before their importers
  const visit = (file, chain) => {
    if (chain.includes(file)) {
      const loop = [...chain.slice(chain.indexOf(file)), file].map((f) => relative(root, f));
      throw new BundleError(`the modules import each other: ${loop.join(" -> ")}`);
    }
    if (mods.has(file)) return;
    let text;
    try {
      text = readFileSync(file, "utf8");
    } catch (e) {
      const by = chain.length ? ` (imported by ${relative(root, chain[chain.length - 1])})` : "";
      throw new BundleError(`cannot read ${file}${by}: ${e.message}`);
    }
    const mod = parse(file, text);
    for (const imp of mod.imports) visit(imp.from, [...chain, file]);
    mods.set(file, mod);
    order.push(file);
  };
  visit(entry, []);

  const holders = new Map();
  for (const file of order) {
    const h = holder(root, file);
    if (!IDENT.test(h) || [...holders.values()].includes(h)) {
      throw new BundleError(`${file}: rename the file, its name does not give a distinct identifier`);
    }
    holders.set(file, h);
  }

  const parts = ["(function () {", '"use strict";'];
  for (const file of order) {
    const { imports, exports, body } = mods.get(file);
    const lines = [];
    for (const imp of imports) {
      const target = mods.get(imp.from);
      for (const [name] of imp.names) {
        if (!target.exports.has(name)) {
          throw new BundleError(`${relative(root, file)} imports "${name}", which ${relative(root, imp.from)} does not export`);
        }
      }
      const list = imp.names.map(([name, local]) => (name === local ? name : `${name}: ${local}`));
      lines.push(`const { ${list.join(", ")} } = ${holders.get(imp.from)};`);
    }
    const ret = [...exports].map(([name, local]) => (name === local ? name : `${name}: ${local}`));
    parts.push(`// ${relative(root, file)}`);
    parts.push(`${file === entry ? "" : `const ${holders.get(file)} = `}(function () {`);
    parts.push(...lines);
    parts.push(body.replace(/^\n+|\s+$/g, ""));
    if (ret.length) parts.push(`return { ${ret.join(", ")} };`);
    parts.push("})();");
  }
  parts.push("})();", "");
  return { code: parts.join("\n"), files: order };
}
