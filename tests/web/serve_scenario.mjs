// Drives a page served by `skav serve` (see tests/browser/page_check.mjs):
// the home page when the server has one, a wikilink followed, the search
// palette and the graph opened where the theme has them. Returns what it
// did and what it saw.
export default async (page, { target }) => {
  const base = new URL(target).origin;
  const out = { steps: [], home_status: null, followed: null, search_open: null, graph_shown: null };
  const home = await page.request.get(base + "/");
  out.home_status = home.status();
  if (home.status() === 200) {
    await page.goto(base + "/", { waitUntil: "load" });
    out.steps.push("home");
    await page.goto(target, { waitUntil: "load" });
  }
  out.steps.push("page");
  const link = await page.$("a.wikilink:not(.wikilink-dead)");
  if (link) {
    await link.click();
    await page.waitForFunction((start) => location.href !== start, target, { timeout: 5000 });
    await page.waitForLoadState("load");
    await page.waitForTimeout(300);
    out.followed = new URL(page.url()).pathname;
    out.followed_title = await page.title();
    out.steps.push("wikilink");
  }
  const searchButton = await page.$("#sp-search-btn, .search-btn");
  const hasOpen = await page.evaluate(() => typeof window.openSearch === "function");
  const searchOpen = () =>
    page.evaluate(() => {
      const input = document.querySelector("#search-input, #sp-search-input, input[type=search], input[placeholder^='Search']");
      return !!input && input.offsetParent !== null;
    });
  if (hasOpen || searchButton) {
    // The keyboard shortcut every theme offers, then its button.
    await page.keyboard.press("Control+K");
    await page.waitForTimeout(300);
    if (!(await searchOpen()) && searchButton) await searchButton.evaluate((b) => b.click());
    else if (!(await searchOpen()) && hasOpen) await page.evaluate(() => window.openSearch());
    await page.waitForTimeout(300);
    out.search_open = await searchOpen();
    out.steps.push("search");
    await page.keyboard.press("Escape");
  }
  const launcher = await page.$("#skav-graph-widget-launcher, #skav-graph-toggle");
  if (launcher && (await launcher.isVisible())) {
    await launcher.click();
    await page.waitForTimeout(1000);
    out.graph_shown = await page.evaluate(() => {
      const w = document.getElementById("skav-graph-widget");
      return !!w && w.getBoundingClientRect().height > 0;
    });
    out.steps.push("graph");
  }
  return out;
};
