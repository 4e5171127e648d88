// Opens pages in Debian's headless chromium and reports, as one JSON line
// per page on standard output, what a person would notice: console errors,
// uncaught exceptions, requests that left the machine (blocked), and
// whether any script called one of the trap functions (alert, confirm,
// prompt, window.__skav_trap), which XSS fixtures use to show they ran.
//
//   node page_check.mjs [--screenshot DIR] [--wait MS] [--eval JS] [--scenario FILE] URL_OR_FILE...
//
// A scenario is an ES module whose default export, async (page, { target,
// index, screenshotDir }), drives the loaded page (typing, clicking, going back) and
// returns a JSON value, reported as "scenario" (an exception becomes a
// page error).
//
// Files are opened as file:// URLs. Only file:, data:, blob: and loopback
// http(s) requests are let through: nothing loads from a CDN.
import { chromium } from "playwright-core";
import path from "node:path";
import { pathToFileURL } from "node:url";

const args = process.argv.slice(2);
let screenshotDir = null;
let waitMs = 100;
let evalJs = null;
let scenarioFile = null;
const targets = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--screenshot") screenshotDir = args[++i];
  else if (args[i] === "--wait") waitMs = Number(args[++i]);
  else if (args[i] === "--eval") evalJs = args[++i];
  else if (args[i] === "--scenario") scenarioFile = args[++i];
  else targets.push(args[i]);
}
if (targets.length === 0) {
  console.error("usage: node page_check.mjs [--screenshot DIR] [--wait MS] [--eval JS] [--scenario FILE] URL_OR_FILE...");
  process.exit(2);
}

function toUrl(t) {
  return /^[a-z]+:/i.test(t) ? t : pathToFileURL(path.resolve(t)).href;
}

function allowed(url) {
  const u = new URL(url);
  if (["file:", "data:", "blob:", "about:"].includes(u.protocol)) return true;
  return (u.protocol === "http:" || u.protocol === "https:" || u.protocol === "ws:") &&
    ["127.0.0.1", "localhost", "[::1]"].includes(u.hostname);
}

const scenario = scenarioFile ? (await import(pathToFileURL(path.resolve(scenarioFile)).href)).default : null;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--allow-file-access-from-files"],
});
let failed = false;
try {
  for (const [n, target] of targets.entries()) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(() => {
      window.__skav_executed = [];
      const trap = (name) => (...a) => { window.__skav_executed.push(name + ":" + a.join(",")); };
      window.alert = trap("alert");
      window.confirm = trap("confirm");
      window.prompt = trap("prompt");
      window.__skav_trap = trap("trap");
    });
    const page = await context.newPage();
    const report = { target, console_errors: [], page_errors: [], blocked: [], executed: [], eval: null, scenario: null };
    page.on("console", (m) => { if (m.type() === "error") report.console_errors.push(m.text()); });
    page.on("pageerror", (e) => report.page_errors.push(String(e)));
    await page.route("**/*", (route) => {
      const url = route.request().url();
      if (allowed(url)) return route.continue();
      report.blocked.push(url);
      return route.abort();
    });
    try {
      await page.goto(toUrl(target), { waitUntil: "load", timeout: 15000 });
      await page.waitForTimeout(waitMs);
      if (scenario) {
        try {
          report.scenario = (await scenario(page, { target, index: n, screenshotDir })) ?? null;
        } catch (e) {
          report.page_errors.push("scenario failed: " + String(e && e.stack || e));
        }
      }
      report.executed = await page.evaluate(() => window.__skav_executed);
      if (evalJs) report.eval = await page.evaluate(evalJs);
      if (screenshotDir) {
        await page.screenshot({ path: path.join(screenshotDir, `page-${n}.png`), fullPage: false });
      }
    } catch (e) {
      report.page_errors.push("load failed: " + String(e));
      failed = true;
    }
    console.log(JSON.stringify(report));
    await context.close();
  }
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
