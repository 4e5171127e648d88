// Single-page navigation over a static site: a card, a sidebar link (from
// another folder depth), back and forward, a backlink with a line anchor,
// the wordmark, and a link that opts out. Each step records where the
// page is, its title and whether the first document is still the one
// shown (window.__marker).
const state = (page) => page.evaluate(() => ({
  path: location.pathname + location.hash, title: document.title, marker: window.__marker === 42 ? "kept" : "gone",
}));

async function until(page, pathEnd) {
  await page.waitForFunction((end) => location.pathname.endsWith(end) && !document.querySelector("main[data-skav-volatile] .skav-loading"), pathEnd);
  // Room for the new page's scripts to run, with margin for a loaded machine.
  await page.waitForTimeout(500);
}

const domClick = (page, selector) => page.$eval(selector, (a) => a.click());

export default async function (page) {
  const out = { steps: {} };
  await page.evaluate(() => {
    window.__marker = 42;
    window.__navs = 0;
    window.addEventListener("skav:after-navigate", () => { window.__navs++; });
  });
  await page.click('a.skav-index-card[data-s="home"]');
  await until(page, "/home/index.html");
  out.steps.to_home = await state(page);
  out.home_backlinks_more = await page.$eval(".skav-backlink-more button", (b) => b.textContent).catch(() => "none");
  out.home_backlink_headings = await page.$$eval(".skav-backlink-folder", (els) => els.length);

  await domClick(page, '#skav-sidebar-tree a[href$="notes/n2/index.html"]');
  await until(page, "/notes/n2/index.html");
  out.steps.sidebar_to_note = await state(page);
  out.bridges_on_note = await page.$$eval("svg[data-skav-bridge]", (els) => els.length);

  await page.evaluate(() => history.back());
  await until(page, "/home/index.html");
  out.steps.back = await state(page);
  await page.evaluate(() => history.forward());
  await until(page, "/notes/n2/index.html");
  out.steps.forward = await state(page);
  await page.evaluate(() => history.back());
  await until(page, "/home/index.html");

  await domClick(page, '.skav-backlink a[href*="notes/n3/"]');
  await until(page, "/notes/n3/index.html");
  out.steps.backlink_anchor = await state(page);
  out.flash_parent = await page.evaluate(() => {
    const el = document.getElementById("line-2");
    return el && el.parentElement.classList.contains("line-anchor-flash") ? "line-anchor-flash" : "none";
  });

  await domClick(page, "a.skav-wordmark[aria-label='Vault index']");
  await until(page, "/index.html");
  out.steps.to_index = await state(page);
  // The index's page script sets its button up after the swap; on a loaded
  // machine that can take longer than the fixed room above.
  await page.waitForFunction(() => {
    const b = document.querySelector(".skav-index-more");
    return b && (b.hidden || b.textContent.startsWith("Show "));
  }, null, { timeout: 15000 }).catch(() => {});
  out.index_more_after_swap = await page.$eval(".skav-index-more", (b) => (b.hidden ? "hidden" : b.textContent)).catch(() => "none");
  out.after_navigate_events = await page.evaluate(() => window.__navs);

  await Promise.all([page.waitForNavigation(), domClick(page, '.skav-actions a[href$="_graph.html"]')]);
  await page.waitForTimeout(200);
  out.steps.opt_out = await state(page);
  return out;
}
