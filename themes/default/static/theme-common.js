// The search palette and the page edit form shared by the docs, minimal
// and fountain themes, which load it from their layouts as
//   <script src="…/_static/theme-common.js" data-mode data-root
//           data-index-file data-prefix></script>
// (data-prefix is the fountain theme's "sp-" on the palette's ids and
// classes). Static, so it holds no template syntax.
(function () {
  var script = document.currentScript;
  function conf(name, fallback) {
    var v = script ? script.getAttribute("data-" + name) : null;
    return v == null ? fallback : v;
  }

  // The search palette: fuzzy page names, BM25 over the site's sharded
  // index in a static site (window.skavSiteSearch), the search API under
  // the server. Page text is set as text.
  (function () {
    var P = conf("prefix", "");
    var serve = conf("mode", "") === "serve";
    var root = conf("root", "/"), indexFile = conf("index-file", "");
    var overlay = document.getElementById(P + "search-overlay");
    var input = document.getElementById(P + "search-input");
    var list = document.getElementById(P + "search-results");
    if (!overlay || !input || !list) return;
    function inline(id) {
      var el = document.getElementById(id);
      if (!el || !el.textContent.trim()) return null;
      try { return JSON.parse(el.textContent); } catch (e) { return null; }
    }
    function cleanPages(v) {
      return Array.isArray(v) ? v.filter(function (p) { return p && typeof p.n === "string" && typeof p.s === "string"; }) : [];
    }
    var pages = cleanPages(inline("skav-search-index"));
    // A built page carries no list: the site's pages.json, once, on opening.
    var pagesLoad = null;
    function loadPages() {
      if (pages.length || serve) return Promise.resolve(pages);
      if (!pagesLoad) {
        // A site opened from disk cannot fetch: the list comes from the
        // search index's script twin.
        var listed = location.protocol === "file:"
          ? (typeof window.skavSitePages === "function" ? window.skavSitePages(root) : Promise.resolve([]))
          : fetch(root + "pages.json").then(function (r) { return r.ok ? r.json() : []; });
        pagesLoad = listed.catch(function () { return []; }).then(function (v) { pages = cleanPages(v); return pages; });
      }
      return pagesLoad;
    }
    var bm25 = inline("skav-bm25-index");
    if (!bm25 || !Array.isArray(bm25.docs)) bm25 = null;
    var results = [], active = -1, inflight = null;

    function isSep(c) { return c === " " || c === "-" || c === "_" || c === "/" || c === "."; }
    // The best in-order placement of the query's characters in the name.
    function fuzzy(query, name) {
      var q = query.toLowerCase(), n = name.toLowerCase(), m = q.length, len = n.length;
      if (m === 0) return {score: 0, pos: []};
      if (m > len) return null;
      function gain(i, t) {
        var g = 0;
        if (t === 0) g += 8;
        else if (isSep(name[t - 1])) g += 7;
        else if (name[t] === name[t].toUpperCase() && /[a-z]/.test(name[t - 1])) g += 6;
        if (name[t] === query[i]) g += 1;
        var near = 3 - Math.floor(t / 4);
        return near > 0 ? g + near : g;
      }
      var prev = null, back = [];
      for (var i = 0; i < m; i++) {
        var cur = new Array(len).fill(-Infinity), from = new Array(len).fill(-1);
        for (var t = 0; t < len; t++) {
          if (n[t] !== q[i]) continue;
          if (i === 0) { cur[t] = gain(0, t); continue; }
          var best = -Infinity, at = -1;
          for (var u = 0; u < t; u++) {
            if (prev[u] === -Infinity) continue;
            var v = prev[u] + (u === t - 1 ? 5 : 0);
            if (v > best) { best = v; at = u; }
          }
          if (at >= 0) { cur[t] = best + gain(i, t); from[t] = at; }
        }
        back.push(from);
        prev = cur;
      }
      var end = -1, top = -Infinity;
      for (var e = 0; e < len; e++) if (prev[e] > top) { top = prev[e]; end = e; }
      if (end < 0) return null;
      var pos = [];
      for (var k = m - 1; k >= 0; k--) { pos.unshift(end); end = back[k][end]; }
      return {score: top, pos: pos};
    }
    function byName(query) {
      if (!query) return pages.map(function (p) { return {n: p.n, s: p.s, score: 0, pos: []}; });
      var out = [];
      pages.forEach(function (p, i) {
        var f = fuzzy(query, p.n);
        if (f) out.push({n: p.n, s: p.s, score: f.score, pos: f.pos, i: i});
      });
      return out.sort(function (a, b) { return b.score - a.score || a.i - b.i; });
    }
    // The query's words, split as the site's index splits them.
    function terms(q) { return window.skavSearchTerms(q); }
    function count(text, term) {
      var c = 0, at = 0;
      while ((at = text.indexOf(term, at)) >= 0) { c++; at += term.length; }
      return c;
    }
    function snippet(text, ts) { return window.skavSnippet(text, ts); }
    function byContent(query) {
      var ts = terms(query), docs = bm25.docs, N = docs.length, df = bm25.df || {};
      var avg = Number(bm25.avgDl) || 1, scored = [];
      docs.forEach(function (d, i) {
        if (!d || typeof d !== "object") return;
        var s = 0, tf = d.tf || {};
        ts.forEach(function (t) {
          var f = Number(df[t]) || 0, c = Number(tf[t]) || 0;
          if (f <= 0 || c <= 0) return;
          var idf = Math.log((N - f + 0.5) / (f + 0.5) + 1);
          s += idf * c * 2.2 / (c + 1.2 * (0.25 + 0.75 * (Number(d.dl) || 0) / avg));
        });
        if (s > 0) scored.push({d: d, score: s, i: i});
      });
      scored.sort(function (a, b) { return b.score - a.score || a.i - b.i; });
      return scored.slice(0, 20).map(function (r) {
        return hit(String(r.d.n || ""), String(r.d.s || ""), r.score, r.d.secs, ts);
      });
    }
    // A hit with the section that holds the query's words most often.
    function hit(name, slug, score, secs, ts) {
      var best = null, most = 0;
      (Array.isArray(secs) ? secs : []).forEach(function (sec) {
        var text = (String(sec.h || "") + " " + String(sec.t || "")).toLowerCase(), c = 0;
        ts.forEach(function (t) { c += count(text, t); });
        if (c > most) { most = c; best = sec; }
      });
      return {page: name, slug: slug, score: score,
              heading: best && best.h ? String(best.h) : null,
              context: best ? snippet(String(best.t || ""), ts) : null, line: best ? Number(best.l) || 0 : 0};
    }
    function url(slug, line) { return root + window.skavSlugPath(slug) + "/" + indexFile + (line ? "#line-" + line : ""); }
    function span(cls, text) { var s = document.createElement("span"); s.className = cls; s.textContent = text; return s; }
    function hint(text) {
      list.textContent = "";
      var d = document.createElement("div");
      d.className = P + "search-hint";
      d.textContent = text;
      list.appendChild(d);
      results = []; active = -1;
    }
    function link(i, href) {
      var a = document.createElement("a");
      a.className = P + "search-result" + (i === active ? " sr-active" : "");
      a.setAttribute("href", href);
      a.addEventListener("mousemove", function () { if (active !== i) setActive(i); });
      return a;
    }
    // The best names only: a list of every page of a big vault would hold
    // the page up for seconds.
    function showNames(found) {
      if (!found.length) return hint("No results");
      found = found.slice(0, 50);
      list.textContent = ""; results = found; active = 0;
      found.forEach(function (r, i) {
        var a = link(i, url(r.s, 0)), name = document.createElement("div"), marks = {};
        name.className = "sr-name";
        r.pos.forEach(function (p) { marks[p] = true; });
        for (var c = 0; c < r.n.length; c++) {
          if (marks[c]) { var b = document.createElement("b"); b.textContent = r.n[c]; name.appendChild(b); }
          else name.appendChild(document.createTextNode(r.n[c]));
        }
        a.appendChild(name);
        var s = document.createElement("div"); s.className = "sr-slug"; s.textContent = r.s; a.appendChild(s);
        list.appendChild(a);
      });
    }
    function showContent(found) {
      if (!input.value) return hint("Type to search pages…");
      found = window.skavOneRowPerPage(found, 20);
      if (!found.length) return hint("No results");
      list.textContent = ""; results = found; active = 0;
      found.forEach(function (r, i) {
        var a = link(i, url(r.slug, r.line));
        a.appendChild(span("page-name", r.page));
        if (r.heading) a.appendChild(span("heading", r.heading));
        if (r.context) a.appendChild(span("context", r.context));
        if (r.where) a.appendChild(span("sr-slug", r.where));
        list.appendChild(a);
      });
    }
    function setActive(i) {
      var links = list.querySelectorAll("." + P + "search-result");
      if (!links.length) return;
      active = Math.max(0, Math.min(links.length - 1, i));
      links.forEach(function (l, k) { l.classList.toggle("sr-active", k === active); });
      links[active].scrollIntoView({block: "nearest"});
    }
    function slugOf(path) {
      return String(path || "").replace(/\.[^./]*$/, "").toLowerCase().replace(/ /g, "-");
    }
    // Scripts written without spaces, where two characters are a word (同期).
    var wordScript = /[\u0E00-\u0E7F\u3040-\u30FF\u3400-\u4DBF\u4E00-\u9FFF\uAC00-\uD7AF\uF900-\uFAFF]/;
    function search() {
      var q = input.value;
      if (inflight) { inflight.abort(); inflight = null; }
      if (!q) return showNames(byName(""));
      if (q.length <= 2 && !wordScript.test(q)) return showNames(byName(q));
      if (!serve) {
        if (bm25) {
          var found = byContent(q);
          return found.length ? showContent(found) : showNames(byName(q));
        }
        var ts = terms(q);
        hint("Searching…");
        window.skavSiteSearch(root, q, 20).then(function (hits) {
          if (input.value !== q) return;
          var shown = (hits || []).map(function (h) { return hit(h.page, h.slug, h.score, h.secs, ts); });
          var names = byName(q);
          if (shown.length) showContent(shown);
          else if (!hits && !names.length) hint("Search is unavailable: this site's search index could not be loaded.");
          else showNames(names);
        });
        return;
      }
      hint("Searching…");
      var ctl = new AbortController();
      inflight = ctl;
      fetch(root + "api/search?q=" + encodeURIComponent(q) + "&limit=100", {signal: ctl.signal})
        .then(function (r) { if (!r.ok) throw new Error(String(r.status)); return r.json(); })
        .then(function (body) {
          if (inflight !== ctl) return;
          inflight = null;
          // The API's envelope: {"ok":true,"data":{"results":[…]}}.
          var data = body && body.data;
          var hits = data && Array.isArray(data.results) ? data.results : [];
          showContent(hits.map(function (h) {
            return {page: String(h.page || ""), slug: slugOf(h.path), score: Number(h.score) || 0,
                    heading: h.heading ? String(h.heading) : null, context: h.context ? String(h.context) : null,
                    line: Number(h.line) || 0};
          }));
        })
        .catch(function () {
          if (ctl.signal.aborted || inflight !== ctl) return;
          inflight = null;
          showNames(byName(q));
        });
    }
    function open() {
      overlay.classList.add("open");
      input.value = "";
      input.focus();
      showNames(byName(""));
      loadPages().then(function () { if (overlay.classList.contains("open") && !input.value) showNames(byName("")); });
    }
    function close() {
      overlay.classList.remove("open");
      if (inflight) { inflight.abort(); inflight = null; }
    }
    // The fountain theme's names carry its prefix: spOpenSearch, spCloseSearch.
    var names = P ? P.replace(/-$/, "") : "";
    window[names ? names + "OpenSearch" : "openSearch"] = open;
    window[names ? names + "CloseSearch" : "closeSearch"] = close;
    input.addEventListener("input", search);
    overlay.addEventListener("click", function (e) { if (e.target === overlay) close(); });
    document.addEventListener("keydown", function (e) {
      if ((e.ctrlKey || e.metaKey) && (e.key === "k" || e.key === "K")) {
        e.preventDefault();
        if (overlay.classList.contains("open")) close(); else open();
        return;
      }
      if (!overlay.classList.contains("open")) return;
      if (e.key === "Escape") { e.preventDefault(); close(); }
      else if (e.key === "ArrowDown") { e.preventDefault(); setActive(active + 1); }
      else if (e.key === "ArrowUp") { e.preventDefault(); setActive(active - 1); }
      else if (e.key === "Enter" && active >= 0) {
        var links = list.querySelectorAll("." + P + "search-result");
        if (links[active]) { e.preventDefault(); window.location.href = links[active].getAttribute("href"); }
      }
    });
  })();

  // The page's edit form, under the server only: the save sends the whole
  // text to the page's own path, with the session's CSRF token when the
  // browser holds one.
  if (conf("mode", "") !== "serve") return;
  window.toggleEdit = function () {
    var view = document.getElementById("view-mode"), edit = document.getElementById("edit-mode");
    if (!view || !edit) return;
    var editing = edit.style.display !== "none";
    view.style.display = editing ? "" : "none";
    edit.style.display = editing ? "none" : "";
  };
  window.saveEdit = function () {
    var area = document.getElementById("editor");
    if (!area) return;
    var headers = {"Content-Type": "text/plain; charset=utf-8"};
    var m = /(?:^|;\s*)skav_csrf=([^;]*)/.exec(document.cookie);
    if (m) headers["X-CSRF-Token"] = decodeURIComponent(m[1]);
    fetch(window.location.pathname, {method: "PUT", headers: headers, body: area.value})
      .then(function (r) { if (r.ok) window.location.reload(); else alert("Save failed: " + r.status); })
      .catch(function (e) { alert("Save failed: " + (e && e.message ? e.message : e)); });
  };

  // A script that fails on this page says so in the page, in one short
  // line, rather than leaving a part of it blank without a word.
  (function () {
    function tell(text) {
      if (!document.body || document.querySelector(".skav-script-error")) return;
      var p = document.createElement("p");
      p.className = "skav-script-error";
      p.setAttribute("role", "alert");
      p.textContent = "A script on this page failed: " + text;
      document.body.insertBefore(p, document.body.firstChild);
    }
    window.addEventListener("error", function (e) { if (e && (e.error || e.message)) tell(String(e.message || e.error)); });
    window.addEventListener("unhandledrejection", function (e) {
      var r = e && e.reason;
      tell(r && r.message ? String(r.message) : String(r));
    });
  })();
})();
