// The palette under the server: a deep link opens it, typing aborts the
// requests it supersedes, the answer is shown as content hits, and a
// failed request falls back to the page names.
export default async function (page) {
  const out = { requested: [], aborted: [] };
  out.deep_link_value = await page.$eval("#search-input", (e) => e.value);
  out.deep_link_selected = await page.$eval("#search-input", (e) => e.value.slice(e.selectionStart, e.selectionEnd));
  const release = [];
  await page.route("**/api/search?*", async (route) => {
    const q = new URL(route.request().url()).searchParams.get("q");
    out.requested.push(q);
    if (q === "boom") return route.fulfill({ status: 500, body: "no" });
    if (q !== "graph") { await new Promise((r) => release.push(r)); return route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true,"data":{"results":[]}}' }).catch(() => {}); }
    return route.fulfill({
      status: 200, contentType: "application/json",
      // The envelope /api/search answers with.
      body: JSON.stringify({ ok: true, data: { results: [
        { page: "<img src=x onerror=__skav_trap(9)>", path: "A B/C.md", heading: "<b>h</b>", context: "graph <script>__skav_trap(10)</script>", score: 2.5, line: 7 },
        { page: "Graph", path: "Graph.md", heading: null, context: null, score: 1, line: 0 },
      ] } }),
    });
  });
  page.on("requestfailed", (r) => { const u = new URL(r.url()); if (u.pathname.endsWith("/api/search")) out.aborted.push(u.searchParams.get("q")); });
  await page.fill("#search-input", "");
  // Each prefix waits for its own request before the next key, so a slow
  // machine cannot fold the keys into one query.
  const requested = async (q) => { for (let i = 0; i < 500 && !out.requested.includes(q); ++i) await page.waitForTimeout(10); };
  await page.type("#search-input", "gra");
  await requested("gra");
  await page.type("#search-input", "p");
  await requested("grap");
  await page.type("#search-input", "h");
  await page.waitForSelector("#search-results .page-name");
  out.shown = await page.$$eval("#search-results .page-name", (els) => els.map((e) => e.textContent));
  out.first_href = await page.$eval("#search-results .search-result", (e) => e.href);
  release.forEach((r) => r());
  await page.waitForTimeout(100);
  await page.fill("#search-input", "boom");
  await page.waitForSelector("#search-results .sr-name");
  out.after_error = await page.$$eval("#search-results .sr-name", (els) => els.map((e) => e.textContent));
  out.requested = out.requested.filter((q) => q !== "boom");
  return out;
}
