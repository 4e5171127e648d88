// The search palette of the default theme: Ctrl+K / Cmd+K or the sidebar
// button opens a dialog that finds pages by name (substring, then fuzzy)
// and by content (BM25 over the site's sharded index in a static site,
// window.skavSiteSearch, the search API under the server). Its settings come from the script element's data
// attributes: data-mode, data-root and data-index-file.
(function () {
  "use strict";
  if (window.__skavSearchMounted) return;
  var overlay = document.getElementById("search-overlay");
  var dialog = document.getElementById("search-dialog");
  var input = document.getElementById("search-input");
  var list = document.getElementById("search-results");
  if (!overlay || !dialog || !input || !list) return;
  window.__skavSearchMounted = true;

  var script = document.currentScript;
  var data = (script && script.dataset) || {};
  var mode = data.mode === "serve" ? "serve" : "build";
  var indexFile = data.indexFile || "";
  // Made absolute once: single-page navigation changes the document's
  // address, and a relative root would then point elsewhere.
  var root = data.root || "";
  try { root = new URL(root, document.baseURI).href; } catch (e) { /* keep as given */ }
  var fetchable = location.protocol !== "file:";

  var own = Object.prototype.hasOwnProperty;
  var pages = null, pagesLoad = null;
  var bm25 = undefined, bm25Load = null;
  var results = [], active = -1, inflight = null, returnFocus = null;

  function inlineJson(id) {
    var el = document.getElementById(id);
    if (!el) return undefined;
    try { return JSON.parse(el.textContent); } catch (e) { return null; }
  }

  function cleanPages(value) {
    if (!Array.isArray(value)) return [];
    var out = [];
    for (var i = 0; i < value.length; i++) {
      var p = value[i];
      if (!p || typeof p !== "object") continue;
      out.push({ n: String(p.n == null ? "" : p.n), s: String(p.s == null ? "" : p.s) });
    }
    return out;
  }

  function fetchJson(name) {
    if (!fetchable) return Promise.resolve(null);
    return fetch(root + name, { credentials: "same-origin" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .catch(function () { return null; });
  }

  function loadPages() {
    if (!pagesLoad) {
      var inline = inlineJson("skav-search-index");
      var listed = inline !== undefined ? Promise.resolve(inline)
        : fetchable || typeof window.skavSitePages !== "function" ? fetchJson("pages.json") : window.skavSitePages(root);
      pagesLoad = listed
        .then(function (v) { pages = cleanPages(v); return pages; });
    }
    return pagesLoad;
  }

  // The index is checked once here, so that the scorer can trust its
  // shapes; term maps are read through own keys only ("constructor" is a
  // term, not a method).
  function cleanIndex(v) {
    if (!v || typeof v !== "object" || !Array.isArray(v.docs)) return null;
    var docs = [];
    for (var i = 0; i < v.docs.length; i++) {
      var d = v.docs[i];
      if (!d || typeof d !== "object") continue;
      var secs = [];
      if (Array.isArray(d.secs)) {
        for (var j = 0; j < d.secs.length; j++) {
          var s = d.secs[j];
          if (!s || typeof s !== "object") continue;
          secs.push({ h: s.h == null ? "" : String(s.h), t: s.t == null ? "" : String(s.t), l: Number(s.l) || 0 });
        }
      }
      docs.push({
        n: String(d.n == null ? "" : d.n), s: String(d.s == null ? "" : d.s), dl: Number(d.dl) || 0,
        tf: d.tf && typeof d.tf === "object" ? d.tf : {}, secs: secs,
      });
    }
    var avg = Number(v.avgDl);
    return { docs: docs, df: v.df && typeof v.df === "object" ? v.df : {}, avgDl: avg > 0 ? avg : 1 };
  }

  // An index inlined into the page, when the page carries one.
  function loadIndex() {
    if (!bm25Load) {
      var inline = inlineJson("skav-bm25-index");
      bm25Load = Promise.resolve(inline === undefined ? null : cleanIndex(inline))
        .then(function (v) { bm25 = v; return bm25; });
    }
    return bm25Load;
  }

  // ---- name matching -------------------------------------------------

  function isSep(c) { return c === " " || c === "-" || c === "_" || c === "/" || c === "."; }

  function substringMatch(q, name) {
    var at = name.toLowerCase().indexOf(q.toLowerCase());
    if (at < 0) return null;
    var score = 100;
    if (at === 0) score += 50;
    else if (isSep(name.charAt(at - 1))) score += 25;
    score -= Math.min(at, 20);
    score -= Math.max(0, name.length - q.length);
    var pos = [];
    for (var i = 0; i < q.length; i++) pos.push(at + i);
    return { score: score, pos: pos };
  }

  function charScore(name, qc, t) {
    var c = name.charAt(t), s = 0;
    if (t === 0) s += 8;
    else {
      var prev = name.charAt(t - 1);
      if (isSep(prev)) s += 7;
      else if (c === c.toUpperCase() && /^[a-z]$/.test(prev)) s += 6;
    }
    if (c === qc) s += 1;
    var near = 3 - Math.floor(t / 4);
    if (near > 0) s += near;
    return s;
  }

  // The best placement of the query's characters in order, by dynamic
  // programming from the end: best[i][t] is the best total of placing
  // characters i.. with character i at t. Ties keep the earliest position.
  function fuzzyMatch(q, name) {
    var m = q.length, n = name.length;
    if (m === 0 || m > n) return null;
    var ql = q.toLowerCase(), nl = name.toLowerCase();
    if (ql.length !== m || nl.length !== n) { ql = q; nl = name; }
    var NONE = -Infinity, best = [];
    for (var i = m - 1; i >= 0; i--) {
      var row = new Array(n).fill(NONE), next = best[i + 1];
      // tailMax[t] = the best of next[t..], so the best later placement
      // that is not adjacent is tailMax[t + 2].
      var tailMax = null;
      if (next) {
        tailMax = new Array(n + 2).fill(NONE);
        for (var k = n - 1; k >= 0; k--) tailMax[k] = Math.max(next[k], tailMax[k + 1]);
      }
      for (var t = 0; t < n; t++) {
        if (nl.charAt(t) !== ql.charAt(i)) continue;
        var base = charScore(name, q.charAt(i), t);
        if (!next) { row[t] = base; continue; }
        var rest = Math.max(t + 1 < n ? next[t + 1] + 5 : NONE, tailMax[t + 2]);
        if (rest !== NONE) row[t] = base + rest;
      }
      best[i] = row;
    }
    var top = NONE, at = -1;
    for (var t0 = 0; t0 < n; t0++) if (best[0][t0] > top) { top = best[0][t0]; at = t0; }
    if (at < 0) return null;
    var pos = [at];
    for (var j = 1; j < m; j++) {
      var want = best[j - 1][pos[j - 1]] - charScore(name, q.charAt(j - 1), pos[j - 1]), found = -1;
      for (var u = pos[j - 1] + 1; u < n; u++) {
        if (best[j][u] + (u === pos[j - 1] + 1 ? 5 : 0) === want) { found = u; break; }
      }
      pos.push(found);
    }
    return { score: top, pos: pos };
  }

  function nameFilter(q) {
    var all = pages || [], out = [], i, m;
    if (!q) {
      for (i = 0; i < all.length; i++) out.push({ n: all[i].n, s: all[i].s, score: 0, pos: [] });
      return out;
    }
    for (i = 0; i < all.length; i++) {
      m = substringMatch(q, all[i].n);
      if (m) out.push({ n: all[i].n, s: all[i].s, score: m.score, pos: m.pos, i: i });
    }
    if (!out.length) {
      for (i = 0; i < all.length; i++) {
        m = fuzzyMatch(q, all[i].n);
        if (m) out.push({ n: all[i].n, s: all[i].s, score: m.score, pos: m.pos, i: i });
      }
    }
    out.sort(function (a, b) { return b.score - a.score || a.i - b.i; });
    return out;
  }

  // ---- content search ------------------------------------------------

  // The query's words, split as the site's index splits them.
  function terms(q) { return window.skavSearchTerms(q); }

  // Scripts written without spaces, where two characters are a word (同期).
  var wordScript = /[\u0E00-\u0E7F\u3040-\u30FF\u3400-\u4DBF\u4E00-\u9FFF\uAC00-\uD7AF\uF900-\uFAFF]/;

  function countOf(text, term) {
    var n = 0, at = text.indexOf(term);
    while (at >= 0) { n++; at = text.indexOf(term, at + term.length); }
    return n;
  }

  function snippet(text, ts) { return window.skavSnippet(text, ts); }

  function bm25Search(q, index) {
    var ts = terms(q), docs = index.docs, N = docs.length, k1 = 1.2, b = 0.75;
    var scores = new Array(N).fill(0);
    for (var i = 0; i < ts.length; i++) {
      var df = own.call(index.df, ts[i]) ? Number(index.df[ts[i]]) || 0 : 0;
      if (!(df > 0)) continue;
      var idf = Math.log((N - df + 0.5) / (df + 0.5) + 1);
      for (var d = 0; d < N; d++) {
        var tf = own.call(docs[d].tf, ts[i]) ? Number(docs[d].tf[ts[i]]) || 0 : 0;
        if (!(tf > 0)) continue;
        scores[d] += idf * tf * (k1 + 1) / (tf + k1 * (1 - b + b * docs[d].dl / index.avgDl));
      }
    }
    var hits = [];
    for (var h = 0; h < N; h++) if (scores[h] > 0) hits.push(h);
    hits.sort(function (x, y) { return scores[y] - scores[x] || x - y; });
    return hits.slice(0, 20).map(function (di) {
      return shown(docs[di].n, docs[di].s, scores[di], docs[di].secs, ts);
    });
  }

  // A hit with the section that holds the query's words most often.
  function shown(name, slug, score, secs, ts) {
    var bestSec = null, bestCount = 0;
    for (var s = 0; s < secs.length; s++) {
      var text = (secs[s].h + " " + secs[s].t).toLowerCase(), count = 0;
      for (var k = 0; k < ts.length; k++) count += countOf(text, ts[k]);
      if (count > bestCount) { bestCount = count; bestSec = secs[s]; }
    }
    return {
      page: name, slug: slug, score: score,
      heading: bestSec && bestSec.h ? bestSec.h : null,
      context: bestSec ? snippet(bestSec.t, ts) : null,
      line: bestSec ? bestSec.l : 0,
    };
  }

  // The static site's own index: only what the query's words need.
  function siteSearch(q) {
    return loadIndex().then(function (inline) {
      if (inline) return bm25Search(q, inline);
      if (typeof window.skavSiteSearch !== "function") return null;
      var ts = terms(q);
      return window.skavSiteSearch(root, q, 20).then(function (found) {
        if (!found) return null;
        return found.map(function (h) { return shown(h.page, h.slug, h.score, h.secs, ts); });
      });
    });
  }

  function slugOfPath(p) {
    p = String(p == null ? "" : p);
    var dot = p.lastIndexOf("."), slash = p.lastIndexOf("/");
    if (dot > slash + 1) p = p.slice(0, dot);
    return p.toLowerCase().replace(/ /g, "-");
  }

  // ---- rendering -----------------------------------------------------

  function pageUrl(slug, line) {
    return root + window.skavSlugPath(slug) + "/" + indexFile + (line ? "#line-" + line : "");
  }

  function hint(text) {
    list.textContent = "";
    var d = document.createElement("div");
    d.className = "search-hint";
    d.textContent = text;
    list.appendChild(d);
    results = [];
    active = -1;
  }

  function resultLink(href) {
    var a = document.createElement("a");
    a.className = "search-result";
    a.setAttribute("href", href);
    // Picking a result loads the page in full, as Enter does.
    a.setAttribute("data-skav-spa", "off");
    var index = list.children.length;
    a.addEventListener("mousemove", function () { if (active !== index) setActive(index); });
    return a;
  }

  function span(cls, text, query) {
    var s = document.createElement("span");
    s.className = cls;
    marked(s, text, query);
    return s;
  }

  // Every occurrence of the typed query, case-insensitively, left to
  // right without overlap, in a mark element; the rest as text. A query
  // with quoted phrases is marked as the search matched it: each phrase's
  // words in order with only blanks or punctuation between, and each
  // word outside the quotes on its own.
  function marked(parent, text, query) {
    var spans = query.indexOf('"') >= 0 ? phraseSpans(text, query) : typedSpans(text, query), at = 0;
    spans.forEach(function (sp) {
      if (sp[0] > at) parent.appendChild(document.createTextNode(text.slice(at, sp[0])));
      var m = document.createElement("mark");
      m.className = "sr-match";
      m.textContent = text.slice(sp[0], sp[1]);
      parent.appendChild(m);
      at = sp[1];
    });
    if (at < text.length) parent.appendChild(document.createTextNode(text.slice(at)));
  }

  function typedSpans(text, query) {
    var q = query.toLowerCase(), lower = text.toLowerCase(), at = 0, out = [];
    if (!q || lower.length !== text.length) return out;
    for (var found = lower.indexOf(q); found >= 0; found = lower.indexOf(q, at)) {
      out.push([found, found + q.length]);
      at = found + q.length;
    }
    return out;
  }

  var WORD = "\\p{Alphabetic}\\p{N}";
  function escaped(t) { return t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"); }
  // A pattern for words in order as the index reads them: apart by
  // anything but letters and digits, not inside a longer word; words of
  // scripts written without spaces may touch.
  function wordsPattern(ts) {
    var unspaced = function (t) { return wordScript.test(t); }, p = "";
    ts.forEach(function (t, i) {
      if (i > 0) p += unspaced(ts[i - 1]) && unspaced(t) ? "[^" + WORD + "]*" : "[^" + WORD + "]+";
      p += escaped(t);
    });
    var first = unspaced(ts[0]) ? "" : "(?<![" + WORD + "])", last = unspaced(ts[ts.length - 1]) ? "" : "(?![" + WORD + "])";
    return new RegExp(first + p + last, "giu");
  }

  function phraseSpans(text, query) {
    var groups = [], rest = [];
    String(query).split('"').forEach(function (part, i) {
      if (i % 2) { var ts = terms(part); if (ts.length) groups.push(ts); }
      else rest.push(part);
    });
    terms(rest.join(" ").replace(/(^|\s)(AND|OR|NOT)(?=\s|$)/g, " ")).forEach(function (t) { groups.push([t]); });
    var found = [];
    groups.forEach(function (ts) {
      var re = wordsPattern(ts), m;
      while ((m = re.exec(text))) {
        if (!m[0]) { re.lastIndex++; continue; }
        found.push([m.index, m.index + m[0].length]);
      }
    });
    // Left to right without overlap; of two at one place, the longer.
    found.sort(function (a, b) { return a[0] - b[0] || b[1] - a[1]; });
    var out = [], end = 0;
    found.forEach(function (sp) { if (sp[0] >= end) { out.push(sp); end = sp[1]; } });
    return out;
  }

  // The best names only: a list of every page of a big vault would hold
  // the page up for seconds.
  var MOST_NAMES = 50;
  var CANNOT_SEARCH = "Search is unavailable: this site's search index could not be loaded.";

  function showNames(items) {
    if (!items.length) { hint("No results"); return; }
    items = items.slice(0, MOST_NAMES);
    list.textContent = "";
    results = items.map(function (r) { return { url: pageUrl(r.s, 0) }; });
    items.forEach(function (r) {
      var a = resultLink(pageUrl(r.s, 0));
      var name = document.createElement("div");
      name.className = "sr-name";
      var marks = {};
      r.pos.forEach(function (p) { marks[p] = true; });
      for (var i = 0; i < r.n.length; i++) {
        var j = i;
        while (j < r.n.length && !!marks[j] === !!marks[i]) j++;
        var piece = r.n.slice(i, j);
        if (marks[i]) { var bold = document.createElement("b"); bold.textContent = piece; name.appendChild(bold); }
        else name.appendChild(document.createTextNode(piece));
        i = j - 1;
      }
      var slug = document.createElement("div");
      slug.className = "sr-slug";
      slug.textContent = r.s;
      a.appendChild(name);
      a.appendChild(slug);
      list.appendChild(a);
    });
    setActive(0);
  }

  function showContent(items, query) {
    if (!query) { hint("Type to search pages…"); return; }
    items = window.skavOneRowPerPage(items, 20);
    if (!items.length) { hint("No results"); return; }
    list.textContent = "";
    results = items.map(function (r) { return { url: pageUrl(r.slug, r.line) }; });
    items.forEach(function (r) {
      var a = resultLink(pageUrl(r.slug, r.line));
      a.appendChild(span("page-name", r.page, query));
      if (r.heading != null) a.appendChild(span("heading", r.heading, query));
      if (r.context != null) a.appendChild(span("context", r.context, query));
      if (r.where) a.appendChild(span("sr-slug", r.where, ""));
      list.appendChild(a);
    });
    setActive(0);
  }

  function setActive(i) {
    var links = list.querySelectorAll(".search-result");
    if (!links.length) { active = -1; return; }
    active = Math.max(0, Math.min(i, links.length - 1));
    for (var k = 0; k < links.length; k++) links[k].classList.toggle("sr-active", k === active);
    var el = links[active];
    if (el.scrollIntoView) el.scrollIntoView({ block: "nearest" });
  }

  // ---- searching -----------------------------------------------------

  function abortInflight() {
    if (inflight) { try { inflight.abort(); } catch (e) { /* gone already */ } inflight = null; }
  }

  // The server ranks lines, several to a page: enough of them for twenty
  // pages' best lines.
  var SERVE_HITS = 100;

  function search(query) {
    active = 0;
    if (!query) { showNames(nameFilter("")); return; }
    if (query.length <= 2 && !wordScript.test(query)) { showNames(nameFilter(query)); return; }
    if (mode === "serve") {
      hint("Searching…");
      abortInflight();
      var ctl = typeof AbortController === "function" ? new AbortController() : null;
      inflight = ctl;
      fetch(root + "api/search?q=" + encodeURIComponent(query) + "&limit=" + SERVE_HITS,
            { credentials: "same-origin", signal: ctl ? ctl.signal : undefined })
        .then(function (r) { if (!r.ok) throw new Error("status " + r.status); return r.json(); })
        .then(function (body) {
          if (inflight !== ctl) return;
          inflight = null;
          // The API's envelope: {"ok":true,"data":{"results":[…]}}.
          var data = body && body.data;
          var hits = data && Array.isArray(data.results) ? data.results : [];
          showContent(hits.filter(function (h) { return h && typeof h === "object"; }).map(function (h) {
            return {
              page: String(h.page == null ? "" : h.page), slug: slugOfPath(h.path), score: Number(h.score) || 0,
              heading: h.heading == null ? null : String(h.heading), context: h.context == null ? null : String(h.context),
              line: Number(h.line) || 0,
            };
          }), query);
        })
        .catch(function (e) {
          if (e && e.name === "AbortError") return;
          if (inflight !== ctl) return;
          inflight = null;
          showNames(nameFilter(query));
        });
      return;
    }
    if (!bm25) hint("Searching…");
    siteSearch(query).then(function (hits) {
      if (input.value !== query || !isOpen()) return;
      var names = nameFilter(query);
      if (hits && hits.length) showContent(hits, query);
      else if (hits === null && !names.length) hint(CANNOT_SEARCH);
      else showNames(names);
    });
  }

  // ---- opening and closing -------------------------------------------

  function isOpen() { return overlay.classList.contains("open"); }

  function openSearch(initial) {
    var query = typeof initial === "string" ? initial : "";
    if (!isOpen()) returnFocus = document.activeElement;
    overlay.classList.add("open");
    overlay.hidden = false;
    input.value = query;
    input.focus();
    if (query) input.select();
    if (pages === null) {
      hint("Loading…");
      loadPages().then(function () { if (isOpen()) search(input.value); });
    } else {
      search(query);
    }
  }

  function closeSearch() {
    overlay.classList.remove("open");
    overlay.hidden = true;
    abortInflight();
    var back = returnFocus;
    returnFocus = null;
    if (back && back.focus && document.contains(back)) { try { back.focus(); } catch (e) { /* not focusable */ } }
  }

  window.openSearch = openSearch;
  window.closeSearch = closeSearch;

  overlay.addEventListener("click", function (e) { if (e.target === overlay) closeSearch(); });
  input.addEventListener("input", function () { search(input.value); });

  function focusables() {
    var all = dialog.querySelectorAll('a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]');
    var out = [];
    for (var i = 0; i < all.length; i++) {
      var t = all[i].getAttribute("tabindex");
      if (t !== null && Number(t) === -1) continue;
      out.push(all[i]);
    }
    return out;
  }

  document.addEventListener("keydown", function (e) {
    if ((e.ctrlKey || e.metaKey) && (e.key === "k" || e.key === "K")) {
      e.preventDefault();
      if (isOpen()) closeSearch(); else openSearch();
      return;
    }
    if (!isOpen()) return;
    if (e.key === "Escape") { e.preventDefault(); closeSearch(); return; }
    if (e.key === "Tab") {
      var f = focusables();
      e.preventDefault();
      if (!f.length) return;
      var at = f.indexOf(document.activeElement);
      if (e.shiftKey) f[at <= 0 ? f.length - 1 : at - 1].focus();
      else f[at < 0 || at === f.length - 1 ? 0 : at + 1].focus();
      return;
    }
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (active >= 0) setActive(active + (e.key === "ArrowDown" ? 1 : -1));
      return;
    }
    if (e.key === "Enter" && active >= 0 && results[active]) {
      e.preventDefault();
      location.assign(results[active].url);
    }
  });

  // Deep links: ?q= or ?search=, or the same in the fragment.
  (function () {
    var query = null;
    try {
      var params = new URLSearchParams(location.search);
      query = params.get("q");
      if (query === null) query = params.get("search");
    } catch (e) { query = null; }
    if (query === null) {
      var m = /(?:^|&)(?:search|q)=([^&]*)/.exec(location.hash.replace(/^#/, ""));
      if (m) { try { query = decodeURIComponent(m[1].replace(/\+/g, " ")); } catch (e) { query = null; } }
    }
    if (query !== null) openSearch(query);
  })();
})();
