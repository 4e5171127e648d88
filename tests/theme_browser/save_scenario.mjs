// The server page's edit form: Edit swaps the view for the form, Save
// sends the text (the page reloads on success); reports what the loopback
// stand-in received.
export default async function (page) {
  await page.evaluate(() => { document.cookie = "skav_csrf=t0k%2Ben; path=/"; });
  await page.click('[onclick="toggleEdit()"]');
  const editing = await page.evaluate(() => {
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== "none";
    return shown("edit-mode") && !shown("view-mode");
  });
  await page.fill("#editor", "New <b>text</b>\n");
  await Promise.all([page.waitForNavigation(), page.click('[onclick="saveEdit()"]')]);
  const log = await page.evaluate(() => fetch("/_test/log").then((r) => r.json()));
  return { editing, saves: log.saves };
}
