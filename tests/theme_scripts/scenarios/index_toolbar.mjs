// The index toolbar on one of four addresses: plain, orphans by links,
// dead links, one folder.
const shownSlugs = (page) => page.$$eval(".skav-index-card", (els) => els
  .filter((e) => e.style.display !== "none")
  .sort((a, b) => Number(a.style.order) - Number(b.style.order))
  .map((e) => e.getAttribute("data-s")));

export default async function (page, { index }) {
  const out = {};
  await page.waitForTimeout(index === 2 ? 300 : 0);
  const slugs = await shownSlugs(page);
  out.shown = slugs.length;
  out.counter = await page.$eval(".skav-index-count", (e) => e.textContent);
  out.more = await page.$eval(".skav-index-more", (b) => (b.hidden ? "" : b.textContent));
  out.select = await page.$eval(".skav-index-folder", (s) => s.value);
  if (index === 0) {
    await page.click(".skav-index-more");
    out.shown_after_more = (await shownSlugs(page)).length;
  }
  if (index === 1) {
    out.first_three = slugs.slice(0, 3).join(",");
    await page.click('.skav-index-sort[data-sort="alpha"]');
    out.search_after_alpha = await page.evaluate(() => location.search);
  }
  if (index === 2) out.visible_slugs = slugs.join(",");
  return out;
}
