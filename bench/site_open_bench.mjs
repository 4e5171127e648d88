// Times a built site as a reader meets it, in Debian's headless chromium
// with an empty cache: the home page until it is usable (loaded, and the
// frame after the load event drawn), and the search palette until its
// first result for a word shows.
//
//   node bench/site_open_bench.mjs BASE_URL WORD
//
// Prints one JSON line: {"home_ms":…,"search_ms":…,"home_bytes":…,"search_bytes":…}
// (bytes: what the browser fetched for each step; search_ms null when no
// result with a snippet showed within a minute).
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(
  pathToFileURL(path.join(here, "..", "tests", "browser", "node_modules", "playwright-core", "index.mjs")).href);

const [base, word] = process.argv.slice(2);
if (!base || !word) {
  console.error("usage: node bench/site_open_bench.mjs BASE_URL WORD");
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  let bytes = 0;
  page.on("response", async (r) => {
    try { bytes += (await r.body()).length; } catch (e) { /* redirects have none */ }
  });
  const t0 = Date.now();
  await page.goto(base + "index.html", { waitUntil: "load", timeout: 120000 });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const homeMs = Date.now() - t0;
  const homeBytes = bytes;
  // The reader searches as soon as the page is there; what the page fetches
  // meanwhile (a prefetched index) counts for the search.
  bytes = 0;
  const t1 = Date.now();
  await page.keyboard.press("Control+k");
  // Every theme's palette: the fountain theme's ids carry a prefix.
  await page.waitForSelector('#search-overlay.open, .search-overlay.open, [id$="search-overlay"].open', { timeout: 120000 });
  await page.fill('[id$="search-input"]', word);
  let searchMs = null;
  try {
    await page.waitForSelector('[id$="search-results"] [class*="search-result"] .context', { timeout: 60000 });
    searchMs = Date.now() - t1;
  } catch (e) { /* no body hit shown at all */ }
  console.log(JSON.stringify({ home_ms: homeMs, search_ms: searchMs, home_bytes: homeBytes, search_bytes: bytes }));
} finally {
  await browser.close();
}
