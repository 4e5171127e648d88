// How many node labels the full-page graph draws with "Labels" on.
export default async function (page) {
  await page.waitForFunction(() => window.__skavGraph && performance.getEntriesByName("skav:graph:render").length > 0,
    null, { timeout: 30000 });
  await page.evaluate(() => window.__skavGraph.setLabels(true));
  await page.waitForTimeout(600);
  return page.evaluate(() => {
    const r = window.__skavGraph.getRenderer();
    return { nodes: window.__skavGraph.getGraph().order, labels: r.displayedNodeLabels ? r.displayedNodeLabels.size : -1 };
  });
}
