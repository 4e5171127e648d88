// The full-page graph on a large generated graph: time to interactive,
// a screenshot of the whole drawing, then hover, a first click that
// focuses and a second that opens the page.
async function nodeAt(page, key) {
  return page.evaluate((k) => {
    const r = window.__skavGraph.getRenderer();
    const v = r.framedGraphToViewport(r.getNodeDisplayData(k));
    const box = document.getElementById("skav-graph").getBoundingClientRect();
    return { x: box.x + v.x, y: box.y + v.y };
  }, key);
}

export default async function (page, { screenshotDir }) {
  await page.waitForFunction(() => window.__skavGraph && performance.getEntriesByName("skav:graph:render").length > 0,
    null, { timeout: 30000 });
  const out = await page.evaluate(() => {
    const m = performance.getEntriesByName("skav:graph:render")[0];
    const g = window.__skavGraph.getGraph();
    const box = document.getElementById("skav-graph").getBoundingClientRect();
    return { nodes: g.order, edges: g.size, interactive_ms: m.startTime + m.duration, render_ms: m.duration,
             box: { x: box.x, y: box.y, width: box.width, height: box.height } };
  });
  await page.waitForTimeout(400);
  await page.screenshot({ path: `${screenshotDir}/graph-0.png` });

  // One node left to point at, so that nothing drawn over it takes the pointer.
  await page.evaluate(() => {
    window.__skavGraph.setFilter({ search: "home" });
    window.__skavGraph.getRenderer().on("enterNode", (e) => { window.__entered = e.node; });
  });
  await page.waitForTimeout(100);
  let p = await nodeAt(page, "home");
  await page.mouse.move(p.x - 30, p.y - 30);
  await page.mouse.move(p.x, p.y, { steps: 5 });
  await page.waitForTimeout(100);
  out.hovered = await page.evaluate(() => window.__entered || "");
  await page.mouse.click(p.x, p.y);
  await page.waitForTimeout(700);
  out.focus_query = await page.evaluate(() => location.search);
  out.chip = await page.$eval("[data-vg-focus-chip]", (c) => (c.hidden ? "hidden" : c.querySelector("[data-vg-focus-slug]").textContent));
  p = await nodeAt(page, "home");
  await Promise.all([page.waitForNavigation(), page.mouse.click(p.x, p.y)]);
  out.opened = await page.evaluate(() => location.href);
  return out;
}
