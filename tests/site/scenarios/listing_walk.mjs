// From the home page, every page a reader reaches through the page listing
// of any theme: the entries each listing page shows and the place it names
// ("Page 2 of 3"), following its "Next" link to the end.
const ENTRIES = ".skav-index-grid a.skav-index-card, .card-grid > a.card, .fn-sp-entry > a";
const PAGER = 'nav[aria-label="All pages, a part at a time"]';

export default async function (page) {
  const pages = [];
  const places = [];
  for (let steps = 0; steps < 100; steps++) {
    // The default theme shows the first entries and a button for the rest.
    const more = await page.$("button.skav-index-more");
    if (more && (await more.isVisible())) await more.click();
    const shown = await page.$$eval(ENTRIES, (els) =>
      els.filter((e) => e.checkVisibility() && e.textContent.trim() !== "").map((e) => e.href));
    pages.push(...shown);
    const place = await page.$eval(PAGER, (nav) =>
      Array.from(nav.children).filter((e) => e.tagName !== "A").map((e) => e.innerText.trim()).join(" ")).catch(() => null);
    places.push(place);
    const next = await page.$eval(`${PAGER} a[rel=next]`, (a) => (a.checkVisibility() ? a.href : null)).catch(() => null);
    if (!next) break;
    await page.goto(next, { waitUntil: "load", timeout: 60000 });
  }
  return { pages: pages.map((h) => new URL(h).pathname), places };
}
