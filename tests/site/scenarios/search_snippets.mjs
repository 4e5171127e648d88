// The search palette of a static site asked for a two-character CJK word
// that only page bodies hold: what each content result shows, as text.
export default async function (page) {
  const word = "暗号";
  await page.keyboard.press("Control+k");
  await page.waitForSelector("#search-overlay.open", { timeout: 20000 });
  await page.fill("#search-input", word);
  await page.waitForFunction(
    () => document.querySelector("#search-results .search-result") || /No results/.test(document.getElementById("search-results").textContent),
    null, { timeout: 20000 });
  return await page.$$eval("#search-results .search-result", (els) => els.map((e) => ({
    name: (e.querySelector(".page-name") || {}).textContent || null,
    context: (e.querySelector(".context") || {}).textContent || null,
    score: !!e.querySelector(".score"),
  })));
}
