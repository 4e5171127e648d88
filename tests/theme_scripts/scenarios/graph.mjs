// The full-page graph on a large generated graph: time to interactive,
// where a graph without positions was laid out and whether the page drew
// frames meanwhile, a screenshot of the whole drawing, then hover, a first click that
// focuses and a second that opens the page.
async function nodeAt(page, key) {
  return page.evaluate((k) => {
    const r = window.__skavGraph.getRenderer();
    const v = r.framedGraphToViewport(r.getNodeDisplayData(k));
    const box = document.getElementById("skav-graph").getBoundingClientRect();
    return { x: box.x + v.x, y: box.y + v.y };
  }, key);
}

// Frames drawn and the longest task of the page's thread while the graph
// was laid out, from a second load watched from its start.
async function layoutWatch(page) {
  await page.addInitScript(() => {
    window.__frames = [];
    window.__tasks = [];
    const tick = (t) => { window.__frames.push(t); requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    try {
      new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__tasks.push([e.startTime, e.duration])))
        .observe({ entryTypes: ["longtask"] });
    } catch (e) {}
  });
  await page.reload({ waitUntil: "load" });
  await page.waitForFunction(() => performance.getEntriesByName("skav:graph:render").length > 0, null, { timeout: 30000 });
  return page.evaluate(() => {
    const start = performance.getEntriesByName("skav:graph:layout")[0];
    const end = performance.getEntriesByName("skav:graph:layout:end")[0];
    if (!start || !end) return { layout_in: "", layout_frames: 0, layout_ms: 0, longest_task_ms: 0 };
    const a = start.startTime, b = end.startTime;
    const frames = window.__frames.filter((t) => t > a && t < b).length;
    const longest = window.__tasks.filter(([s, d]) => s < b && s + d > a).reduce((m, [, d]) => Math.max(m, d), 0);
    return { layout_in: start.detail, layout_frames: frames, layout_ms: b - a, longest_task_ms: longest };
  });
}

export default async function (page, { screenshotDir }) {
  await page.waitForFunction(() => window.__skavGraph && performance.getEntriesByName("skav:graph:render").length > 0,
    null, { timeout: 30000 });
  // Laid out here rather than ahead: watch a second load from its start.
  const watched = (await page.evaluate(() => performance.getEntriesByName("skav:graph:layout").length > 0))
    ? await layoutWatch(page) : {};
  await page.waitForFunction(() => window.__skavGraph && performance.getEntriesByName("skav:graph:render").length > 0,
    null, { timeout: 30000 });
  const out = await page.evaluate(() => {
    const m = performance.getEntriesByName("skav:graph:render")[0];
    const g = window.__skavGraph.getGraph();
    const box = document.getElementById("skav-graph").getBoundingClientRect();
    return { nodes: g.order, edges: g.size, interactive_ms: m.startTime + m.duration, render_ms: m.duration,
             box: { x: box.x, y: box.y, width: box.width, height: box.height } };
  });
  Object.assign(out, watched);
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
