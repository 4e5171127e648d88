// Drives a page served by `skav serve` (see tests/browser/page_check.mjs):
// the home page when the server has one, a wikilink followed, the search
// palette asked for a word of a page's body and for a page's name, and the
// graph opened where the theme has them. Returns what it did and what the
// reader saw.
export default async (page, { target }) => {
  const base = new URL(target).origin;
  const out = { steps: [], home_status: null, followed: null, search_open: null, graph_shown: null,
                body_word: "browns", page_name: "Gardening" };
  const home = await page.request.get(base + "/");
  out.home_status = home.status();
  if (home.status() === 200) {
    await page.goto(base + "/", { waitUntil: "load" });
    out.steps.push("home");
    await page.goto(target, { waitUntil: "load" });
  }
  out.steps.push("page");
  const link = await page.$("a.wikilink:not(.wikilink-dead)");
  if (link) {
    await link.click();
    await page.waitForFunction((start) => location.href !== start, target, { timeout: 5000 });
    await page.waitForLoadState("load");
    await page.waitForTimeout(300);
    out.followed = new URL(page.url()).pathname;
    out.followed_title = await page.title();
    out.steps.push("wikilink");
  }
  const searchButton = await page.$("#sp-search-btn, .search-btn");
  const hasOpen = await page.evaluate(() => typeof window.openSearch === "function");
  const searchOpen = () =>
    page.evaluate(() => {
      const input = document.querySelector("#search-input, #sp-search-input, input[type=search], input[placeholder^='Search']");
      return !!input && input.offsetParent !== null;
    });
  if (hasOpen || searchButton) {
    // The keyboard shortcut every theme offers, then its button.
    await page.keyboard.press("Control+K");
    await page.waitForTimeout(300);
    if (!(await searchOpen()) && searchButton) await searchButton.evaluate((b) => b.click());
    else if (!(await searchOpen()) && hasOpen) await page.evaluate(() => window.openSearch());
    await page.waitForTimeout(300);
    out.search_open = await searchOpen();
    out.steps.push("search");
    if (out.search_open) {
      // What the reader sees for a word of a page's body, then for a page's
      // name: the page names of the hits, or the hint shown instead.
      const input = "#search-input, #sp-search-input";
      const list = "#search-results, #sp-search-results";
      const shown = async (query) => {
        const before = await page.$eval(list, (l) => l.innerHTML);
        await page.fill(input, query);
        // The server's answer replaces what the list showed before.
        await page.waitForFunction(([sel, was]) => {
          const l = document.querySelector(sel);
          if (!l || l.innerHTML === was || /Searching/.test(l.textContent)) return false;
          return l.querySelector(".page-name") !== null || /No results/.test(l.textContent);
        }, [list, before], { timeout: 10000 }).catch(() => {});
        return page.evaluate(() => {
          const names = [...document.querySelectorAll("#search-results .page-name, #sp-search-results .page-name, " +
                                                        "#search-results .sr-name, #sp-search-results .sr-name")];
          return names.length ? names.map((n) => n.textContent) : [document.querySelector("#search-results, #sp-search-results").textContent];
        });
      };
      out.search_body = await shown(out.body_word);
      out.search_name = await shown(out.page_name);
    }
    await page.keyboard.press("Escape");
  }
  const launcher = await page.$("#skav-graph-widget-launcher, #skav-graph-toggle");
  if (launcher && (await launcher.isVisible())) {
    await launcher.click();
    // Drawn: the renderer is up and has placed its labels.
    await page.waitForFunction(() => {
      const g = window.__skavGraph;
      const r = g && g.getRenderer();
      return (r && r.displayedNodeLabels && r.displayedNodeLabels.size > 0) || document.querySelector(".skav-script-error");
    }, null, { timeout: 15000 }).catch(() => {});
    out.graph_shown = await page.evaluate(() => {
      const w = document.getElementById("skav-graph-widget");
      return !!w && w.getBoundingClientRect().height > 0;
    });
    Object.assign(out, await page.evaluate(() => {
      const g = window.__skavGraph;
      const r = g && g.getRenderer();
      const e = document.querySelector(".skav-script-error");
      return { graph_nodes: r ? r.getGraph().order : 0, graph_labels: r ? r.displayedNodeLabels.size : 0,
               script_error: e ? e.textContent : null };
    }));
    out.steps.push("graph");
  }
  return out;
};
