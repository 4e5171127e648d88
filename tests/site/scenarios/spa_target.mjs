// Follows a body link to a heading of another page, loaded in place by the
// single-page navigation, and reports the address and the :target element.
export default async (page) => {
  await page.evaluate(() => { window.__sameDocument = true; });
  await page.click('article a[href*="#second-part"]');
  await page.waitForFunction(() => document.querySelector("h1") && document.querySelector("h1").textContent === "Other");
  await page.waitForTimeout(200);
  return await page.evaluate(() => ({
    inPlace: window.__sameDocument === true,
    hash: location.hash,
    target: (document.querySelector(":target") || {}).id || null,
  }));
};
