// Single-page navigation over a static site: a card, a sidebar link (from
// another folder depth), back and forward, a backlink with a line anchor,
// the wordmark, and a link that opts out. Each step records where the
// page is, its title and whether the first document is still the one
// shown (window.__marker).
const state = (page) => page.evaluate(() => ({
  path: location.pathname + location.hash, title: document.title, marker: window.__marker === 42 ? "kept" : "gone",
}));

// Waits until the `count`-th swap is in and every external script of the
// swapped-in content has run (a script's load event fires after it ran).
// The address alone tells nothing: history.back() changes it before the
// page is fetched. A full page load ends the wait too, with the marker gone.
async function until(page, count) {
  await page.waitForFunction((n) => window.__marker !== 42 || (window.__navs >= n && window.__pending.size === 0), count);
}

const domClick = (page, selector) => page.$eval(selector, (a) => a.click());

export default async function (page) {
  const out = { steps: {} };
  await page.evaluate(() => {
    window.__marker = 42;
    window.__navs = 0;
    window.__pending = new Set();
    window.__flashed = [];
    const settle = (e) => { if (e.target && e.target.tagName === "SCRIPT") window.__pending.delete(e.target); };
    document.addEventListener("load", settle, true);
    document.addEventListener("error", settle, true);
    window.addEventListener("skav:after-navigate", (e) => {
      window.__navs++;
      // The new content's scripts are inserted before this event and run
      // in later tasks, so none has loaded yet.
      window.__pending = new Set(e.detail.contentRoot.querySelectorAll("script[src]"));
      // The flash on the anchor's line is brief: seen as the swap ends.
      let id = location.hash.slice(1);
      try { id = decodeURIComponent(id); } catch (err) { /* as written */ }
      const target = id ? document.getElementById(id) : null;
      if (target && target.parentElement.classList.contains("line-anchor-flash")) window.__flashed.push(id);
    });
  });
  let navs = 0;
  await page.click('a.skav-index-card[data-s="home"]');
  await until(page, ++navs);
  out.steps.to_home = await state(page);
  out.home_backlinks_more = await page.$eval(".skav-backlink-more button", (b) => b.textContent).catch(() => "none");
  out.home_backlink_headings = await page.$$eval(".skav-backlink-folder", (els) => els.length);

  await domClick(page, '#skav-sidebar-tree a[href$="notes/n2/index.html"]');
  await until(page, ++navs);
  out.steps.sidebar_to_note = await state(page);
  out.bridges_on_note = await page.$$eval("svg[data-skav-bridge]", (els) => els.length);

  await page.evaluate(() => history.back());
  await until(page, ++navs);
  out.steps.back = await state(page);
  await page.evaluate(() => history.forward());
  await until(page, ++navs);
  out.steps.forward = await state(page);
  await page.evaluate(() => history.back());
  await until(page, ++navs);

  await domClick(page, '.skav-backlink a[href*="notes/n3/"]');
  await until(page, ++navs);
  out.steps.backlink_anchor = await state(page);
  out.flash_parent = await page.evaluate(() => (window.__flashed.includes("line-2") ? "line-anchor-flash" : "none"));

  await domClick(page, "a.skav-wordmark[aria-label='Vault index']");
  await until(page, ++navs);
  out.steps.to_index = await state(page);
  out.index_more_after_swap = await page.$eval(".skav-index-more", (b) => (b.hidden ? "hidden" : b.textContent)).catch(() => "none");
  out.after_navigate_events = await page.evaluate(() => window.__navs);

  await Promise.all([page.waitForNavigation(), domClick(page, '.skav-actions a[href$="_graph.html"]')]);
  out.steps.opt_out = await state(page);
  return out;
}
