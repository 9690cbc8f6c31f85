// Browser tests of the dashboard page: a filled data folder, `quelm serve` on
// a free port, and Debian's chromium driven by playwright-core.
//
// Environment (set by CTest): QUELM_BIN (the program), QUELM_PAGE_FIXTURE (the
// program that fills the data folder), QUELM_ARTIFACTS (where screenshots
// go), QUELM_FAKES_DIR (the fake tools; only the fake opener is put on the
// server's PATH); CHROMIUM overrides /usr/bin/chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const HOSTILE_PROJECT = "<img src=x onerror=alert(1)>";
const HOSTILE_LOG_PART = "</script><script>alert(2)</script>";
const HOSTILE_ERROR = "codex api: failed <img src=y onerror=alert(3)>";
const CLAUDE_THREAD = "5d1c2a3b-1111-4222-8333-444455556666";
const CODEX_THREAD = "6e2d3b4c-2222-4333-8444-555566667777";
const HOSTILE_REPLY = "<img src=z onerror=alert(4)> <b>fixed</b> <script>alert(5)</script>";

let tmp, dataDir, server, browser, page, base;
const consoleErrors = [];
const pageErrors = [];
const dialogs = [];

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set; run this test through ctest`);
  return v;
}

// Starts `quelm serve --port 0` and resolves with the address it prints first.
function startServer(bin, env) {
  return new Promise((resolve, reject) => {
    server = spawn(bin, ["serve", "--port", "0"], { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error(`quelm serve printed no address within 20 s\n${out}${err}`)), 20000);
    server.stdout.on("data", (d) => {
      out += d;
      const m = /quelm dashboard at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    server.stderr.on("data", (d) => { err += d; });
    server.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`quelm serve exited (${code}) before it listened\n${out}${err}`));
    });
  });
}

// Whatever ends this process, the server goes with it.
process.on("exit", () => {
  if (server && server.exitCode === null && server.signalCode === null) server.kill("SIGKILL");
});

function stopServer() {
  if (!server || server.exitCode !== null || server.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const kill = setTimeout(() => server.kill("SIGKILL"), 5000);
    server.once("exit", () => {
      clearTimeout(kill);
      resolve();
    });
    server.kill("SIGTERM");
  });
}

async function api(path) {
  return page.evaluate(async (p) => (await fetch(p)).json(), path);
}

function prefsPosted() {
  return page.waitForResponse((r) => r.url().endsWith("/api/prefs") && r.request().method() === "POST");
}

async function settle() {
  await page.waitForSelector("html[data-ready='1']");
  await page.waitForFunction(() => document.querySelectorAll(".chart-card canvas").length >= 4);
}

before(async () => {
  const bin = need("QUELM_BIN");
  const fixture = need("QUELM_PAGE_FIXTURE");
  const artifacts = need("QUELM_ARTIFACTS");
  const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";
  if (!existsSync(chromiumPath)) {
    throw new Error(`Debian's chromium is not installed at ${chromiumPath}; run scripts/setup (apt-get install chromium)`);
  }
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch (e) {
    throw new Error(`playwright-core is not installed in node_modules; run scripts/setup (npm ci)\n${e.message}`);
  }
  mkdirSync(artifacts, { recursive: true });

  tmp = mkdtempSync(join(tmpdir(), "quelm-page-"));
  dataDir = join(tmp, "data");
  // Only system folders on PATH, after the fake opener: the agents' commands
  // must not be found, and links must not reach a real browser.
  const fakeBin = join(tmp, "bin");
  mkdirSync(fakeBin);
  symlinkSync(join(need("QUELM_FAKES_DIR"), "xdg-open"), join(fakeBin, "xdg-open"));
  const env = {
    ...process.env, HOME: join(tmp, "home"), QUELM_HOME: dataDir, PATH: `${fakeBin}:/usr/bin:/bin`,
    QUELM_FAKE_LOG: join(tmp, "calls.jsonl"),
  };
  for (const k of ["CLAUDE_CONFIG_DIR", "CODEX_HOME", "QUELM_CLAUDE_USAGE_URL", "CLAUDE_CODE_OAUTH_TOKEN",
    "QUELM_CLAUDE_BIN", "QUELM_CODEX_BIN"]) delete env[k];
  mkdirSync(env.HOME, { recursive: true });
  mkdirSync(dataDir, { recursive: true });

  const filled = spawnSync(fixture, [], { env, encoding: "utf8" });
  assert.equal(filled.status, 0, `the fixture failed: ${filled.stderr}`);

  base = await startServer(bin, env);
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  await page.goto(base);
  await settle();
});

after(async () => {
  try {
    if (browser) await browser.close();
  } finally {
    await stopServer();
    if (tmp) rmSync(tmp, { recursive: true, force: true });
  }
});

test("window cards and charts render from the status and series data", async () => {
  const status = await api("/api/status");
  assert.equal(status.windows.length, 4);
  assert.equal(await page.locator("#cards .card").count(), status.windows.length);
  assert.equal(await page.locator("#charts .chart-card canvas").count() >= status.windows.length, true);
  assert.equal(await page.locator("#tokens-chart canvas").count() >= 1, true);

  // Claude's 5-hour window climbed to 62 %: the card shows it and the chart
  // drew the readings plus a forecast reaching to the reset.
  const claude5 = page.locator("#cards .card[data-window='claude/5h']");
  assert.match(await claude5.locator(".big .v").textContent(), /^62%$/);
  assert.match(await claude5.textContent(), /Resets\s*in 1h(2\d|30)m/);
  const points = await page.evaluate(async () => {
    const d = await (await fetch("/api/series?provider=claude&win=5h&hours=24")).json();
    return { samples: d.samples.length, resets: d.forecast.resets_at > d.now };
  });
  assert.ok(points.samples > 10 && points.resets);

  // Collector state and the money lines come from the same status answer.
  assert.match(await page.locator("#collector").textContent(), /collector running/);
  const codexGuard = page.locator(".gp[data-provider='codex']");
  assert.equal(await codexGuard.getAttribute("data-decision"), "warn");
});

test("hostile text from the store and the log shows as text only", async () => {
  await page.locator("#projects-table").getByText(HOSTILE_PROJECT, { exact: true }).first().waitFor();
  await page.locator("#log").getByText(HOSTILE_LOG_PART, { exact: true }).first().waitFor();
  await page.locator("#log").getByText(HOSTILE_ERROR, { exact: true }).first().waitFor();
  // The two alert lines for the same window fold into one entry.
  assert.match(await page.locator("#log").textContent(), /×2 since/);
  const dom = await page.evaluate(() => ({
    imgs: document.querySelectorAll("img").length,
    scripts: document.scripts.length,
    bold: document.querySelectorAll("main b").length - document.querySelectorAll(".gwin b").length,
  }));
  assert.deepEqual(dom, { imgs: 0, scripts: 2, bold: 0 });
  assert.deepEqual(dialogs, []);
});

test("range, card view and theme are kept through the preferences", async () => {
  let saved = prefsPosted();
  await page.click("#range button[data-value='7d']");
  await saved;
  saved = prefsPosted();
  await page.click("#card-view button[data-value='avail']");
  await saved;
  saved = prefsPosted();
  await page.click("#theme button[data-value='dark']");
  await saved;

  const file = JSON.parse(readFileSync(join(dataDir, "ui.json"), "utf8"));
  assert.deepEqual(file, { range: "7d", cardView: "avail", theme: "dark" });

  await page.reload();
  await settle();
  assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  for (const [group, value] of [["range", "7d"], ["card-view", "avail"], ["theme", "dark"]]) {
    assert.equal(await page.getAttribute(`#${group} button[data-value='${value}']`, "aria-pressed"), "true", group);
  }
  // The available view turns 62 % used into 38 % left.
  assert.match(await page.locator(".card[data-window='claude/5h'] .big").textContent(), /^38%\s*available$/);
  // The dark palette really applies.
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, "rgb(15, 20, 27)");
  await page.screenshot({ path: join(process.env.QUELM_ARTIFACTS, "dashboard-dark.png"), fullPage: true });

  saved = prefsPosted();
  await page.click("#theme button[data-value='light']");
  await saved;
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(244, 246, 249)");
  await page.waitForFunction(() => document.querySelectorAll(".chart-card canvas").length >= 4);
  await page.screenshot({ path: join(process.env.QUELM_ARTIFACTS, "dashboard-light.png"), fullPage: true });
});

test("Stop and Allow anyway change the guard panel, and the hook installs and goes", async () => {
  const panel = page.locator(".gp[data-provider='claude']");
  assert.equal(await panel.getAttribute("data-stop"), "false");
  await panel.locator("button[data-action='stop']").click();
  await page.waitForSelector(".gp[data-provider='claude'][data-stop='true'][data-decision='block']");
  assert.match(await panel.textContent(), /stopped/);
  assert.equal((await api("/api/guard")).claude.stop, true);

  await panel.locator("button[data-action='allow']").click();
  await page.waitForSelector(".gp[data-provider='claude'][data-stop='false'][data-decision='allow']");
  assert.equal((await api("/api/guard")).claude.stop, false);

  await panel.locator("button[data-action='install']").click();
  await panel.locator("button[data-action='remove']").waitFor();
  const settings = readFileSync(join(tmp, "home", ".claude", "settings.json"), "utf8");
  assert.match(settings, /guard --hook --provider claude/);
  await panel.locator("button[data-action='remove']").click();
  await panel.locator("button[data-action='install']").waitFor();
  assert.doesNotMatch(readFileSync(join(tmp, "home", ".claude", "settings.json"), "utf8"), /guard --hook/);
});

test("Redeem asks for confirmation before it runs", async () => {
  const resets = page.locator("#resets");
  await resets.getByRole("button", { name: "Redeem…" }).click();
  await resets.getByRole("alertdialog").waitFor();
  await resets.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await resets.getByRole("alertdialog").count(), 0);
  await resets.getByRole("button", { name: "Redeem…" }).click();
  await resets.getByRole("button", { name: "Redeem now" }).click();
  // No Codex command exists here, so the answer is a refusal shown as text.
  await resets.locator(".result").waitFor();
  assert.ok((await resets.locator(".result").textContent()).length > 0);
  assert.deepEqual(dialogs, []);
});

test("Sign in to Claude shows while the sign-in has lapsed and reports the outcome", async () => {
  const banners = page.locator("#banners");
  await banners.getByRole("button", { name: "Sign in to Claude" }).click();
  // No claude command exists for this test, so the sign-in fails at once and says why.
  await banners.getByText("Claude Code is not installed", { exact: false }).waitFor();
  assert.equal(await banners.getByRole("button", { name: "Sign in to Claude" }).count(), 1);
});

test("the forecast audit shows its scores, verdict and calibration as text", async () => {
  const a = await api("/api/audit");
  const table = page.locator("#audit-table");
  await table.waitFor();
  assert.equal(await table.locator("tbody tr").count(), a.rows.length + a.combined.length);
  assert.equal(await page.locator("#audit-span").textContent(), `${a.windows} ended windows, ${a.forecasts} replayed forecasts`);
  const cells = await page.evaluate(() =>
    Array.from(document.querySelectorAll("#audit-table tbody tr"), (tr) => Array.from(tr.cells, (td) => td.textContent)));
  const row = (name, at) => cells.find((c) => c[0] === name && c[1] === at);
  // The audit's Codex windows (12 %/h to 60 %, 18 %/h to 90 %) at their 25 %
  // checkpoints: model 59 and 88.5, average so far 56 and 84, no change 14
  // and 21. The mean error and bias of 1.25 points round to even, as in the
  // terminal.
  assert.deepEqual(row("codex/5h", "25%"), ["codex/5h", "25%", "2", "0", "1.2", "5.0", "57.5", "-1.2", "-", "-", "-", "-", "-", "-"]);
  // All six checkpoints: errors (1, 0, 1, 1.5, 0, 1.5), against the average
  // (4, 0, 1.33, 6, 0, 2) and no change (46, 30, 16, 69, 45, 24).
  assert.deepEqual(row("codex/5h", "all"), ["codex/5h", "all", "6", "0", "0.8", "2.2", "38.3", "-0.8", "-", "-", "-", "-", "-", "-"]);
  assert.equal(await page.locator("#audit .audit-verdict").textContent(), a.verdict);
  assert.equal(await page.locator("#audit-confidence").textContent(), a.confidence);
  assert.equal(await page.locator("#audit-calibration").textContent(),
    `calibration stored (live warnings quote it): ${HOSTILE_PROJECT} raw 50% (n=1), claude:5h raw 100% (n=2)`);
  assert.ok(a.live_scored >= 1 && a.live_logged > a.live_scored);
  await page.locator("#audit").getByText(`Live log: ${a.live_logged} projections logged, ${a.live_scored} scored after their window ended.`, { exact: true }).waitFor();
  assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 0);
});

test("the savings range adds the picked stop scenario, and expensive prompts show causes and tips", async () => {
  const sv = await api("/api/savings?days=30");
  // The fixture's ended windows: a save of 30 points worth $1.20 and one stop
  // at the limit two hours before its reset at 40 points an hour.
  assert.equal(sv.saved, 1);
  assert.equal(sv.capped, 1);
  assert.equal(sv.stops.claude.windows, 1);
  const money = (v) => `$${v.toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
  const range = page.locator("#savings-range");
  await range.waitFor();
  assert.equal(await range.textContent(), `${money(sv.claude.usd_low)} – ${money(sv.claude.usd_high)}`);
  assert.equal(await range.textContent(), "$1.20 – $1.20");
  await page.click("#savings-scenario button[data-value='1h']");
  await page.waitForFunction(() => document.querySelector("#savings-range").textContent !== "$1.20 – $1.20");
  assert.equal(await range.textContent(), "$4.20 – $4.20");
  assert.equal(await page.getAttribute("#savings-scenario button[data-value='1h']", "aria-pressed"), "true");
  assert.match(await page.locator("#savings-stops td[data-scenario='1h']").textContent(), /^40 pts · \$3\.00$/);
  await page.click("#savings-scenario button[data-value='none']");
  await page.waitForFunction(() => document.querySelector("#savings-range").textContent === "$1.20 – $1.20");

  const pr = await api("/api/prompts?days=7");
  assert.equal(pr.flagged, 1);
  const item = page.locator("#prompt-items li.prompt-item");
  await item.first().waitFor();
  assert.equal(await item.count(), pr.items.length);
  const text = await item.first().textContent();
  assert.ok(text.includes(pr.items[0].headline));
  assert.ok(text.includes(HOSTILE_PROJECT));
  for (const c of pr.items[0].causes) assert.ok(text.includes(c), c);
  await item.first().locator("details summary").click();
  await item.first().locator(".tips li").last().waitFor();
  assert.deepEqual(await item.first().locator(".tips li").allTextContents(), pr.items[0].tips);
  const idle = page.locator("#idle-threads tbody tr");
  assert.equal(await idle.count(), pr.idle.length);
  assert.equal(pr.idle.length, 1);
  assert.match(await idle.first().textContent(), /201\.0k tokens/);
  assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 0);
  await page.locator("#savings-block").screenshot({ path: join(process.env.QUELM_ARTIFACTS, "dashboard-savings.png") });
  await page.locator("#prompts-block").screenshot({ path: join(process.env.QUELM_ARTIFACTS, "dashboard-prompts.png") });
});

test("a narrow window needs no sideways scrolling", async () => {
  await page.setViewportSize({ width: 400, height: 900 });
  await page.waitForTimeout(300);
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  await page.screenshot({ path: join(process.env.QUELM_ARTIFACTS, "dashboard-narrow.png"), fullPage: true });
  assert.ok(overflow <= 1, `the page is ${overflow}px wider than a 400px window`);
});

test("a refresh redraws the guard panel but keeps open what the user opened", async () => {
  await page.setViewportSize({ width: 1280, height: 900 });
  const panel = ".gp[data-provider='claude']";
  await page.locator(`${panel} details summary`).click();
  await page.evaluate((sel) => { document.querySelector(sel).dataset.old = "1"; }, panel);
  await page.waitForFunction((sel) => !document.querySelector(sel).dataset.old, panel);
  assert.equal(await page.locator(`${panel} details`).getAttribute("open"), "");
});

test("the Window range asks each window's series for the length the server states", async () => {
  const saved = prefsPosted();
  await page.click("#range button[data-value='window']");
  await saved;
  // Opened afresh in this range, the page learns the lengths from the first answers.
  const asked = {};
  const seen = (r) => {
    const u = new URL(r.url());
    if (u.pathname === "/api/series") asked[`${u.searchParams.get("provider")}/${u.searchParams.get("win")}`] = u.searchParams.get("hours");
  };
  page.on("request", seen);
  await page.reload();
  await settle();
  page.off("request", seen);
  const stated = {};
  for (const key of Object.keys(asked)) {
    const [provider, win] = key.split("/");
    stated[key] = String((await api(`/api/series?provider=${provider}&win=${win}&hours=1`)).forecast.nominal_h);
  }
  assert.deepEqual(stated, { "claude/5h": "5", "claude/7d": "168", "codex/5h": "5", "codex/7d": "168" });
  assert.deepEqual(asked, stated);
});

test("threads: the list, a conversation, Open, and a link sent through the server's opener", async () => {
  await page.setViewportSize({ width: 1280, height: 900 });
  const item = page.locator(`#threads li.thread[data-session='${CLAUDE_THREAD}']`);
  await item.waitFor();
  assert.equal(await item.getAttribute("data-state"), "waiting");
  assert.match(await item.locator(".th-title").textContent(), /^Why does the build fail\?/);
  // A terminal thread has no app link: its resume command is shown instead.
  const cx = page.locator(`#threads li.thread[data-session='${CODEX_THREAD}']`);
  assert.equal(await cx.locator(".th-resume code").textContent(), `cd /home/dev/api && codex resume ${CODEX_THREAD}`);
  assert.equal(await cx.locator("button[data-action='open']").count(), 0);
  assert.equal(await page.locator("#threads .thread-group").count(), 2);

  await item.locator("button[data-action='open']").click();
  await item.getByText("Opened.", { exact: true }).waitFor();

  await item.locator("button[data-action='view']").click();
  const convo = page.locator("#thread-convo");
  await convo.locator("li.msg").first().waitFor();
  assert.deepEqual(await convo.locator("li.msg").evaluateAll((ms) => ms.map((m) => m.dataset.role)), ["user", "tool", "assistant"]);
  assert.equal(await convo.locator("li.msg-tool .msg-text").textContent(), "Bash make test 2>&1 | tail");
  await convo.getByText(HOSTILE_REPLY, { exact: true }).waitFor();
  assert.match(await convo.locator(".ctx").textContent(), /50\.0k of 200\.0k \(25%\)/);
  assert.match(await convo.locator(".advice").textContent(), /sonnet, medium effort · a lighter model would do/);
  const dom = await page.evaluate(() => ({ imgs: document.querySelectorAll("img").length, scripts: document.scripts.length, bold: document.querySelectorAll("#threads-block b").length }));
  assert.deepEqual(dom, { imgs: 0, scripts: 2, bold: 0 });

  const link = convo.locator("button.linkish[data-url='https://ci.example.com/build/42?tab=log']");
  assert.equal(await link.textContent(), "https://ci.example.com/build/42?tab=log");
  const posted = page.waitForResponse((r) => r.url().includes("/api/open/web/") && r.request().method() === "POST");
  await link.click();
  assert.deepEqual(await (await posted).json(), { ok: true });
  assert.equal(page.url(), base);
  const calls = readFileSync(join(tmp, "calls.jsonl"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.deepEqual(calls.map((c) => [c.tool, c.argv]), [
    ["xdg-open", [`claude://resume?session=${CLAUDE_THREAD}`]],
    ["xdg-open", ["https://ci.example.com/build/42?tab=log"]],
  ]);
  assert.deepEqual(dialogs, []);
  await page.locator("#threads-block").screenshot({ path: join(process.env.QUELM_ARTIFACTS, "dashboard-threads.png") });
  await convo.locator("button[data-action='close']").click();
  assert.equal(await convo.isHidden(), true);
});

test("the page broke no policy and logged no errors", async () => {
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  assert.deepEqual(consoleErrors, []);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(dialogs, []);
});
