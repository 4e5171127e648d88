// The search palette of a static site: name ranking, the fuzzy pass,
// BM25 content hits with their best section, hostile entries as text,
// keyboard moves and Enter.
const names = (page, sel) => page.$$eval(`#search-results .search-result ${sel}`, (els) => els.map((e) => e.textContent));

async function query(page, text) {
  await page.fill("#search-input", text);
  await page.waitForFunction(
    (t) => document.getElementById("search-input").value === t && !/Loading|Searching/.test(document.getElementById("search-results").textContent),
    text);
  await page.waitForTimeout(50);
}

export default async function (page) {
  const out = {};
  await page.evaluate(() => { window.__marker = 1; });
  await page.keyboard.press("Control+k");
  await page.waitForSelector("#search-overlay.open #search-results .search-result");
  await query(page, "gra");
  out.gra = await names(page, ".sr-name");
  await query(page, "gph");
  out.gph = await names(page, ".sr-name");
  out.gph_bold = await page.$$eval("#search-results .search-result:first-child .sr-name b", (els) => els.map((e) => e.textContent));
  await query(page, "ho");
  out.ab_kind = (await page.$$("#search-results .sr-name")).length ? "names" : "content";
  await query(page, "zeppelin");
  await page.waitForSelector("#search-results .page-name");
  out.zeppelin_pages = await names(page, ".page-name");
  out.zeppelin_heading = await page.$eval("#search-results .search-result .heading", (e) => e.textContent);
  out.zeppelin_href = await page.$eval("#search-results .search-result", (e) => e.href);
  out.hostile_context = await page.$eval("#search-results .search-result:nth-child(2) .context", (e) => e.textContent);
  out.elements_in_results = await page.$$eval("#search-results img, #search-results script", (els) => els.length);
  await query(page, "constructor");
  out.constructor = await page.$eval("#search-results", (e) => e.textContent);
  await query(page, "gra");
  const active = () => page.$$eval("#search-results .search-result", (els) => String(els.findIndex((e) => e.classList.contains("sr-active"))));
  out.active_after_keys = [];
  for (const key of ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp", "ArrowUp", "ArrowUp"]) {
    await page.keyboard.press(key);
    out.active_after_keys.push(await active());
  }
  await page.keyboard.press("ArrowDown");
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
  out.opened = await page.evaluate(() => location.href);
  out.marker_after_enter = await page.evaluate(() => (window.__marker ? "kept" : "gone"));
  return out;
}
