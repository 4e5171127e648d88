// The search palette of a static site, asked for a CJK word that only a
// page's body holds: the content results name the pages.
export default async function (page) {
  const word = "暗号化";
  await page.keyboard.press("Control+k");
  await page.waitForSelector("#search-overlay.open", { timeout: 20000 });
  await page.fill("#search-input", word);
  await page.waitForFunction(
    () => document.querySelector("#search-results .page-name") || /No results/.test(document.getElementById("search-results").textContent),
    null, { timeout: 20000 });
  const names = await page.$$eval("#search-results .page-name", (els) => els.map((e) => e.textContent));
  return { [word]: names };
}
