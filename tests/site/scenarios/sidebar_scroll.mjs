// A long page scrolled to its end: where the sidebar, its wordmark and
// the article's last paragraph are in the viewport.
export default async function (page) {
  const box = (sel) => page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return { top: r.top, bottom: r.bottom }; });
  const before = await box(".skav-sidebar .skav-wordmark");
  await page.evaluate(() => document.querySelector("article.prose p:last-of-type").scrollIntoView({ block: "end" }));
  await page.waitForTimeout(200);
  return {
    scrolled: await page.evaluate(() => Math.max(window.scrollY, document.scrollingElement.scrollTop,
      ...Array.from(document.querySelectorAll(".drawer-content, .drawer")).map((e) => e.scrollTop))),
    viewport: await page.evaluate(() => window.innerHeight),
    wordmark_before: before,
    wordmark: await box(".skav-sidebar .skav-wordmark"),
    sidebar: await box(".skav-sidebar"),
    last_paragraph: await box("article.prose p:last-of-type"),
  };
}
