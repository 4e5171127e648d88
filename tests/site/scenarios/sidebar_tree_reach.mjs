// From a page whose own sidebar names only its own folder, a reader opens
// the sidebar (the drawer's button where the screen is narrow), waits for
// the whole tree, opens another folder and follows a page there: the
// address and the heading of the page reached.
export default async function (page) {
  for (const toggle of ["#sp-toggle", "#menu-btn"]) {
    const b = await page.$(toggle);
    if (b && (await b.isVisible())) await b.click();
  }
  const tree = page.locator("#skav-sidebar-tree");
  await tree.locator("summary", { hasText: /^field$/ }).click({ timeout: 20000 });
  await tree.locator("a", { hasText: /^Note 003$/ }).click({ timeout: 20000 });
  await page.waitForURL(/note-003/, { timeout: 20000 });
  return {
    path: new URL(page.url()).pathname,
    heading: await page.locator("h1").first().innerText(),
  };
}
