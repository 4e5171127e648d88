// One Chromium page of the live editor on a page of a real `skav serve`,
// for an edit made outside while it is open: prints "READY" once the
// editor is editable and connected, then (the test writes the page's file
// meanwhile) waits at most 30 s for the editor's text to hold the marker
// and prints one JSON object: the editor's text, whether the marker came,
// and the page's errors.
//
//   node outside_edit_page.mjs <editor url> <marker>
import { chromium } from "playwright-core";

const [url, marker] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
                                        args: ["--no-sandbox", "--disable-gpu"] });
const out = { errors: [], arrived: false, text: null };
try {
  const page = await (await browser.newContext()).newPage();
  page.on("pageerror", (e) => out.errors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => {
    const el = document.querySelector(".cm-content");
    return el && el.getAttribute("contenteditable") === "true" && document.querySelector("#ws-status.connected");
  }, null, { timeout: 20000 });
  process.stdout.write("READY\n");
  const text = () => page.evaluate(async () => {
    const { EditorView } = await import("/_static/vendor/codemirror/codemirror.min.js");
    return EditorView.findFromDOM(document.querySelector(".cm-editor")).state.doc.toString();
  });
  for (let t = 0; t < 30000 && !out.arrived; t += 100) {
    out.text = await text();
    out.arrived = out.text.includes(marker);
    if (!out.arrived) await new Promise((r) => setTimeout(r, 100));
  }
} catch (e) {
  out.errors.push(String(e && e.stack ? e.stack : e));
}
await browser.close();
process.stdout.write(JSON.stringify(out) + "\n");
process.exit(0);
