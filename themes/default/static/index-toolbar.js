// The vault index's toolbar: sort (A–Z, most linked, orphans), a folder
// filter, the dead-link filter and paging of the card grid. The address's
// query holds the whole state (sort, folder, filter); cards are reordered
// through CSS order and hidden by inline styles, never re-rendered.
(function () {
  "use strict";
  var PAGE = 60;
  var script = document.currentScript;
  // The site root from this script's own address (root + _static/…), so
  // that the graph index is found in a site served from any folder.
  var siteRoot = "/";
  try { if (script && script.src) siteRoot = new URL("../", script.src).href; } catch (e) { /* keep "/" */ }

  var params = new URLSearchParams(location.search);
  if (params.get("focus") === "search" && typeof window.openSearch === "function") {
    setTimeout(function () { window.openSearch(); }, 50);
    params.delete("focus");
    replaceQuery(params);
  }

  var grid = document.querySelector(".skav-index-grid");
  var cardEls = grid ? grid.querySelectorAll(".skav-index-card") : [];
  if (!grid || !cardEls.length) return;

  function topFolder(slug) {
    var cut = slug.indexOf("/");
    return cut > 0 ? slug.slice(0, cut) : "";
  }
  var cards = Array.prototype.map.call(cardEls, function (el) {
    var slug = el.getAttribute("data-s") || "";
    var m = (el.getAttribute("data-m") || "").split(",");
    var out = Number(m[0]) || 0, back = Number(m[1]) || 0;
    var last = slug.lastIndexOf("/");
    var folder = last > 0 ? slug.slice(0, last) : "";
    var label = el.querySelector(".skav-index-card-folder");
    if (label && folder) { label.textContent = folder; label.hidden = false; }
    var title = el.querySelector(".card-title");
    return { el: el, slug: slug, top: topFolder(slug), title: title ? title.textContent : "", links: out + back, orphan: back === 0 };
  });

  var select = document.querySelector(".skav-index-folder");
  if (select) {
    var seen = {};
    cards.forEach(function (c) { if (c.top) seen[c.top] = true; });
    Object.keys(seen).sort(function (a, b) { return a < b ? -1 : a > b ? 1 : 0; }).forEach(function (f) {
      var o = document.createElement("option");
      o.value = f;
      o.textContent = f;
      select.appendChild(o);
    });
    select.addEventListener("change", function () { set("folder", select.value); });
  }
  var sortButtons = document.querySelectorAll(".skav-index-sort");
  Array.prototype.forEach.call(sortButtons, function (b) {
    b.addEventListener("click", function () {
      var p = new URLSearchParams(location.search);
      p.set("sort", b.getAttribute("data-sort") || "alpha");
      p.delete("filter");
      write(p);
    });
  });
  var counter = document.querySelector(".skav-index-count");
  var more = document.createElement("button");
  more.type = "button";
  more.className = "btn btn-sm btn-outline mt-4 mx-auto skav-index-more";
  more.setAttribute("aria-expanded", "false");
  more.hidden = true;
  grid.parentNode.insertBefore(more, grid.nextSibling);
  var showAll = false;
  more.addEventListener("click", function () { showAll = true; more.setAttribute("aria-expanded", "true"); apply(); });

  var deadSources = null, deadLoad = null;
  function loadDead() {
    if (!deadLoad) {
      deadLoad = fetch(siteRoot + "graph-index.json", { credentials: "same-origin" })
        .then(function (r) { if (!r.ok) throw new Error("status " + r.status); return r.json(); })
        .then(function (g) {
          var dead = {}, sources = {};
          (g && Array.isArray(g.nodes) ? g.nodes : []).forEach(function (n) {
            if (n && n.attributes && n.attributes.is_dead) dead["k" + n.key] = true;
          });
          (g && Array.isArray(g.edges) ? g.edges : []).forEach(function (e) {
            if (e && dead["k" + e.target]) sources["k" + e.source] = true;
          });
          return sources;
        })
        .catch(function () { return {}; })
        .then(function (s) { deadSources = s; return s; });
    }
    return deadLoad;
  }

  function replaceQuery(p) {
    var q = p.toString();
    try { history.replaceState(history.state, "", location.pathname + (q ? "?" + q : "") + location.hash); } catch (e) { /* no history */ }
  }

  // Only the non-default parameters, in the order sort, folder, filter.
  function write(p) {
    var out = new URLSearchParams();
    var sort = p.get("sort"), folder = p.get("folder"), filter = p.get("filter");
    if (sort && sort !== "alpha") out.set("sort", sort);
    if (folder) out.set("folder", folder);
    if (filter) out.set("filter", filter);
    replaceQuery(out);
    apply();
  }
  function set(key, value) {
    var p = new URLSearchParams(location.search);
    if (value) p.set(key, value); else p.delete(key);
    write(p);
  }

  function apply() {
    var p = new URLSearchParams(location.search);
    var sort = p.get("sort") || "alpha", folder = p.get("folder") || "", filter = p.get("filter") || "";
    Array.prototype.forEach.call(sortButtons, function (b) {
      b.setAttribute("aria-pressed", b.getAttribute("data-sort") === sort ? "true" : "false");
    });
    if (select) select.value = folder;
    if (filter === "dead" && deadSources === null) { loadDead().then(apply); }
    var order = cards.slice();
    var byTitle = function (a, b) { return a.title.localeCompare(b.title); };
    if (sort === "linked") order.sort(function (a, b) { return b.links - a.links || byTitle(a, b); });
    else order.sort(byTitle);
    var orphans = sort === "orphans" || filter === "orphans";
    var visible = 0;
    order.forEach(function (c, i) {
      c.el.style.order = String(i);
      var ok = (!folder || c.top === folder) && (!orphans || c.orphan) &&
        (filter !== "dead" || (deadSources !== null && Object.prototype.hasOwnProperty.call(deadSources, "k" + c.slug)));
      if (ok) visible++;
      c.shown = ok;
      c.rank = ok ? visible : 0;
    });
    var paged = cards.length > PAGE && !showAll;
    cards.forEach(function (c) { c.el.style.display = c.shown && (!paged || c.rank <= PAGE) ? "" : "none"; });
    var beyond = paged ? Math.max(0, visible - PAGE) : 0;
    more.hidden = beyond === 0;
    if (beyond) more.textContent = "Show " + beyond + " more";
    if (counter) counter.textContent = folder || orphans || filter === "dead" ? visible + " / " + cards.length : "";
  }
  apply();
})();
