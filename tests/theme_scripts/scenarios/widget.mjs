// The docked mini-map on a reading page: nothing of the graph loads until
// the launcher is pressed; then it mounts, keeps its renderer across a
// single-page navigation, and the close button collapses it.
const libs = (page) => page.$$eval("script[src]", (els) => els.filter((s) => s.src.includes("/vendor/sigma/")).length);

export default async function (page) {
  const out = {};
  out.libs_before = await libs(page);
  await page.click("#skav-graph-widget-launcher");
  await page.waitForFunction(() => window.__skavGraph, null, { timeout: 20000 });
  out.libs_after = await libs(page);
  out.expanded = await page.evaluate(() => document.documentElement.getAttribute("data-graph") || "");
  out.stored = await page.evaluate(() => localStorage.getItem("skav.graphWidget") || "");
  out.mounted = await page.evaluate(() => (document.querySelector("#skav-graph canvas") ? "yes" : "no"));
  await page.evaluate(() => { window.__renderer = window.__skavGraph.getRenderer(); });
  await page.$eval("main a.skav-index-card, main .breadcrumbs a", (a) => a.click());
  await page.waitForFunction(() => location.pathname.endsWith("/index.html") && !location.pathname.endsWith("/plan/index.html"));
  await page.waitForTimeout(100);
  out.mode_after_navigate = await page.evaluate(() => window.__skavGraph.getMode());
  out.same_renderer = await page.evaluate(() => (window.__skavGraph.getRenderer() === window.__renderer ? "yes" : "no"));
  await page.$eval("#skav-graph-widget-close", (b) => b.click());
  out.collapsed_after_close = await page.evaluate(() => (document.documentElement.hasAttribute("data-graph") ? "expanded" : "collapsed") );
  out.stored_after_close = await page.evaluate(() => localStorage.getItem("skav.graphWidget") || "");
  return out;
}
