// The "tabs" placement on a wide screen: which tab is in front, what the
// rail shows, and how clicks and arrow keys switch it.
function state(page) {
  return page.evaluate(() => {
    const shown = (el) => !!el && getComputedStyle(el).display !== "none" && getComputedStyle(el).visibility !== "hidden";
    const tab = (k) => document.getElementById("skav-rail-tab-" + k);
    const selected = ["cards", "graph"].filter((k) => tab(k).getAttribute("aria-selected") === "true");
    return {
      header: shown(document.getElementById("skav-rail-tabs")),
      selected: selected.join(","),
      cards_tab: tab("cards").hidden ? "hidden" : "shown",
      graph: shown(document.getElementById("skav-graph-widget")),
      panel: shown(document.querySelector(".transclusion-panel")),
      focused: document.activeElement ? document.activeElement.id : "",
    };
  });
}

export default async function (page, { index }) {
  const out = { start: await state(page) };
  if (index === 1) {
    // A page without linked pages: the graph is in front and loads.
    await page.waitForFunction(() => window.__skavGraph, null, { timeout: 15000 });
    out.graph_loaded = true;
    return out;
  }
  await page.click("#skav-rail-tab-graph");
  out.after_graph_click = await state(page);
  await page.waitForFunction(() => window.__skavGraph, null, { timeout: 15000 });
  out.graph_loaded = true;
  await page.keyboard.press("ArrowLeft");
  out.after_arrow = await state(page);
  await page.keyboard.press("End");
  out.after_end = await state(page);
  return out;
}
