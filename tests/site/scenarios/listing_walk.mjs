// From the home page, every page a reader reaches through the page listing:
// the cards of each listing page, following "Next" to the end.
export default async function (page) {
  const seen = [];
  for (let steps = 0; steps < 100; steps++) {
    const cards = await page.$$eval(".skav-index-grid a.skav-index-card", (els) => els.map((e) => e.href));
    seen.push(...cards);
    const next = await page.$eval(".skav-index-pager a[rel=next]", (a) => a.href).catch(() => null);
    if (!next) break;
    await page.goto(next, { waitUntil: "load", timeout: 60000 });
  }
  return seen.map((h) => new URL(h).pathname);
}
