// On a screenplay page, the scene navigation as the reader sees it, and
// the titles of the pages its "previous" and "next" links lead to.
export default async function (page) {
  const start = page.url();
  const nav = page.locator("#sp-scene-nav");
  const shown = await nav.isVisible() ? (await nav.innerText()).replace(/\s+/g, " ").trim() : null;
  const follow = async (cls) => {
    const link = nav.locator(`a.${cls}`);
    if ((await link.count()) === 0) return null;
    await link.click();
    await page.waitForLoadState("load");
    const title = (await page.title()).split(" — ")[0];
    await page.goto(start, { waitUntil: "load" });
    return title;
  };
  return { shown, prev: await follow("sp-scene-prev"), next: await follow("sp-scene-next") };
}
