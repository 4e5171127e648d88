// The search palette of a built site asked for a word only one page's body
// holds: the content results as the reader sees them (the fountain theme's
// palette carries its "sp-" prefix).
export default async function (page) {
  const word = "quillwort";
  const P = (await page.$("#sp-search-input")) ? "sp-" : "";
  await page.keyboard.press("Control+k");
  await page.waitForSelector(`#${P}search-overlay.open`, { timeout: 20000 });
  await page.fill(`#${P}search-input`, word);
  await page.waitForFunction(
    (p) => document.querySelector(`#${p}search-results .${p}search-result .context`) ||
      /No results/.test(document.getElementById(`${p}search-results`).textContent),
    P, { timeout: 20000 });
  return await page.$$eval(`#${P}search-results .${P}search-result`, (els) => els.map((e) => ({
    name: (e.querySelector(".page-name") || {}).textContent || null,
    context: (e.querySelector(".context") || {}).textContent || null,
    href: e.getAttribute("href"),
  })));
}
