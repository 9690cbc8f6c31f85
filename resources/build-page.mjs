// Assembles the self-contained dashboard page: the template
// resources/dashboard/index.html with the page's own CSS, the page's script
// (resources/dashboard/main.mjs and the modules it imports, joined into one
// by bundle.mjs) and uPlot's CSS and JS (from node_modules, installed by
// scripts/setup with `npm ci`) written into its inline <style> and <script>
// blocks.
//
// usage: node build-page.mjs <source dir> <node_modules dir> <output file> [depfile]
// The depfile (Makefile syntax) lists every input, so that the build reruns
// this step when any of them changes.
import { readFileSync, writeFileSync, mkdirSync, existsSync, renameSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { bundle, BundleError } from "./bundle.mjs";

function fail(msg) {
  process.stderr.write(`build-page: ${msg}\n`);
  process.exit(1);
}

const [srcDir, modulesDir, outFile, depFile] = process.argv.slice(2).map((p) => p && resolve(p));
if (!srcDir || !modulesDir || !outFile) fail("usage: build-page.mjs <source dir> <node_modules dir> <output> [depfile]");

const uplotJs = join(modulesDir, "uplot", "dist", "uPlot.iife.min.js");
const uplotCss = join(modulesDir, "uplot", "dist", "uPlot.min.css");
for (const f of [uplotJs, uplotCss]) {
  if (!existsSync(f)) {
    fail(`${f} is missing: the dashboard's chart library is not installed. ` +
      "Run scripts/setup (or `npm ci` in the source tree) and build again.");
  }
}

const inputs = {
  template: join(srcDir, "index.html"),
  css: join(srcDir, "style.css"),
  uplotJs,
  uplotCss,
};
const text = {};
for (const [k, f] of Object.entries(inputs)) {
  try {
    text[k] = readFileSync(f, "utf8");
  } catch (e) {
    fail(`cannot read ${f}: ${e.message}`);
  }
}

inputs.js = join(srcDir, "main.mjs");
let modules;
try {
  ({ code: text.js, files: modules } = bundle(inputs.js));
} catch (e) {
  if (e instanceof BundleError) fail(e.message);
  throw e;
}

// Inline code must not close its own element early.
for (const [k, closer] of [["js", "</script"], ["uplotJs", "</script"], ["css", "</style"], ["uplotCss", "</style"]]) {
  if (text[k].toLowerCase().includes(closer)) fail(`${inputs[k]} contains "${closer}", which would end its inline block`);
}

let page = text.template;
for (const [marker, k] of [["/*@UPLOT_CSS@*/", "uplotCss"], ["/*@PAGE_CSS@*/", "css"], ["/*@UPLOT_JS@*/", "uplotJs"], ["/*@PAGE_JS@*/", "js"]]) {
  const at = page.indexOf(marker);
  if (at < 0 || page.indexOf(marker, at + 1) >= 0) fail(`${inputs.template} must hold ${marker} exactly once`);
  // A function replacement keeps "$" sequences in the inserted code literal.
  page = page.replace(marker, () => text[k]);
}

mkdirSync(dirname(outFile), { recursive: true });
const tmp = `${outFile}.tmp`;
writeFileSync(tmp, page);
renameSync(tmp, outFile);

if (depFile) {
  const esc = (p) => p.replace(/ /g, "\\ ");
  const deps = [...Object.values(inputs), ...modules, fileURLToPath(new URL("./bundle.mjs", import.meta.url))];
  writeFileSync(depFile, `${esc(outFile)}: ${[...new Set(deps)].map(esc).join(" ")}\n`);
}
