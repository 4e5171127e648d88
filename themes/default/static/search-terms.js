// The words of a search query as the site's index holds them (the
// analyzer of `skav search`): runs of letters and digits, lower-cased,
// text written without spaces cut into words by the browser's word
// segmenter; and the search of a static site over its sharded index
// (_search/). Shared by every theme's search palette.
(function () {
  // A slug as a link's path, as the site's own links write it: what would
  // end or change the path (space # % & ? " ' < > `, controls) escaped, and
  // "+", which the server reads as a space.
  window.skavSlugPath = function (slug) {
    return String(slug).replace(/[\u0000-\u0020#%&+?"'<>`\u007f]/g, function (c) {
      var h = c.charCodeAt(0).toString(16).toUpperCase();
      return "%" + (h.length < 2 ? "0" + h : h);
    });
  };
  var UNSPACED = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\p{Script=Thai}\p{Script=Lao}\p{Script=Khmer}\p{Script=Myanmar}]/u;
  var segmenter = typeof Intl !== "undefined" && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: "word" }) : null;
  var encoder = new TextEncoder();
  window.skavSearchTerms = function (q) {
    var out = [];
    String(q).split(/[^\p{Alphabetic}\p{N}]+/u).forEach(function (run) {
      if (!run) return;
      if (!segmenter || !UNSPACED.test(run)) { out.push(run.toLowerCase()); return; }
      for (const s of segmenter.segment(run)) if (s.segment.trim()) out.push(s.segment.toLowerCase());
    });
    return out.filter(function (t) { return encoder.encode(t).length < 40; });
  };

  // A line of Markdown as the reader sees it: wikilinks and links by
  // their shown text, images and embeds dropped, no code, emphasis, quote,
  // alert, list, heading or table marks, no inline HTML tags, blanks
  // collapsed. The same rules as the served snippets
  // (search_index/plain_text.cpp); a text of several lines is made plain
  // line by line.
  function blank(c) { return c === " " || c === "\t" || c === "\r"; }
  function alnum(c) { return /^[0-9A-Za-z]$/.test(c || ""); }
  function punct(c) { return /^[!-\/:-@\[-`{-~]$/.test(c || ""); }
  // Tags that mark up words inside a line go without a trace; any other
  // tag ("<br>", "<td>") leaves a blank between words.
  var JOINS = /^(a|abbr|b|bdi|bdo|cite|code|data|del|dfn|em|font|i|ins|kbd|mark|q|s|samp|small|span|strong|sub|sup|time|u|var|wbr)$/i;
  // An inline HTML tag or comment at s[i]: {end, joins}, or null when "<"
  // starts none ("a < b", "<https://x>").
  function htmlTag(s, i, end) {
    if (s.startsWith("<!--", i)) {
      var c = s.indexOf("-->", i + 4);
      return c < 0 || c + 3 > end ? null : { end: c + 3, joins: true };
    }
    var k = i + 1, closing = s[k] === "/";
    if (closing) k++;
    var at = k;
    if (k >= end || !/[A-Za-z]/.test(s[k])) return null;
    while (k < end && /[A-Za-z0-9-]/.test(s[k])) k++;
    var joins = JOINS.test(s.slice(at, k));
    function skip() { var f = k; while (k < end && blank(s[k])) k++; return k > f; }
    if (closing) { skip(); return k < end && s[k] === ">" ? { end: k + 1, joins: joins } : null; }
    for (;;) {
      var spaced = skip();
      if (k >= end) return null;
      if (s[k] === ">") return { end: k + 1, joins: joins };
      if (s[k] === "/") return k + 1 < end && s[k + 1] === ">" ? { end: k + 2, joins: joins } : null;
      if (!spaced || !/[A-Za-z_:]/.test(s[k])) return null;
      while (k < end && /[A-Za-z0-9_.:-]/.test(s[k])) k++;
      var name = k;
      skip();
      if (k < end && s[k] === "=") {
        k++;
        skip();
        if (k >= end) return null;
        if (s[k] === '"' || s[k] === "'") {
          var q = s.indexOf(s[k], k + 1);
          if (q < 0 || q >= end) return null;
          k = q + 1;
        } else {
          var from = k;
          while (k < end && !blank(s[k]) && "\"'=<>`".indexOf(s[k]) < 0) k++;
          if (k === from) return null;
        }
      } else k = name;
    }
  }
  function plainLine(s) {
    var n = s.length, i = 0, out = [], runs = [];
    function skip() { while (i < n && blank(s[i])) i++; }
    skip();
    while (i < n && s[i] === ">") { i++; skip(); }
    if (s.startsWith("[!", i)) {
      var c0 = s.indexOf("]", i + 2), word = c0 > i + 2;
      for (var k0 = i + 2; word && k0 < c0; k0++) word = alnum(s[k0]) || s[k0] === "-" || s[k0] === "_";
      if (word) { i = c0 + 1; if (s[i] === "+" || s[i] === "-") i++; skip(); }
    }
    var h = i;
    while (h < n && s[h] === "#") h++;
    if (h > i && h - i <= 6 && (h === n || blank(s[h]))) { i = h; skip(); }
    if ((s[i] === "-" || s[i] === "*" || s[i] === "+") && blank(s[i + 1])) i++;
    else {
      var d = i;
      while (d < n && d - i < 9 && s[d] >= "0" && s[d] <= "9") d++;
      if (d > i && (s[d] === "." || s[d] === ")") && blank(s[d + 1])) i = d + 1;
    }
    skip();
    if (s[i] === "[" && s[i + 2] === "]" && /[ xX]/.test(s[i + 1] || "") && (i + 3 === n || blank(s[i + 3]))) { i += 3; skip(); }
    var table = s[i] === "|";
    if (table && /^[|: \t\r-]*$/.test(s.slice(i)) && s.indexOf("-", i) >= 0) return "";
    function wikilink(open, close) {
      var inner = s.slice(open, close), bar = inner.indexOf("|");
      if (bar >= 0) { out.push(inner.slice(bar + 1).replace(/^[ \t\r]+|[ \t\r]+$/g, "")); return; }
      var k = open;
      while (k < close && s[k] === "#") k++;
      for (; k < close; k++) {
        if (s[k] === "#") { out.push(" > "); while (k + 1 < close && (s[k + 1] === "#" || s[k + 1] === "^")) k++; }
        else if (s[k] !== "\\") out.push(s[k]);
      }
    }
    function inline(i, end, table) {
      while (i < end) {
        var c = s[i], tag;
        if (c === "\\" && i + 1 < end && punct(s[i + 1])) { out.push(s[i + 1]); i += 2; }
        else if (s.startsWith("%%", i)) { var cc = s.indexOf("%%", i + 2); i = cc < 0 || cc + 2 > end ? end : cc + 2; }
        else if (c === "`") {
          var k = i;
          while (k < end && s[k] === "`") k++;
          var ticks = s.slice(i, k), close = s.indexOf(ticks, k);
          while (close >= 0 && close + ticks.length < end && s[close + ticks.length] === "`") close = s.indexOf(ticks, close + ticks.length + 1);
          if (close < 0 || close + ticks.length > end) i = k;
          else { out.push(s.slice(k, close)); i = close + ticks.length; }
        } else if (s.startsWith("![[", i) || s.startsWith("[[", i)) {
          var open = i + (c === "!" ? 3 : 2), cl = s.indexOf("]]", open);
          if (cl < 0 || cl > end) { out.push(c); i++; continue; }
          // An embedded file is no text; an embedded page reads as its link.
          if (c !== "!" || !/\.[A-Za-z0-9]{1,5}$/.test(s.slice(open, cl).split(/[#|^]/)[0])) wikilink(open, cl);
          i = cl + 2;
        } else if (c === "[" || (c === "!" && s[i + 1] === "[")) {
          var o = i + (c === "!" ? 2 : 1), b = s.indexOf("]", o), p = b >= 0 ? s.indexOf(")", b + 2) : -1;
          var linked = b >= 0 && b + 1 < end && s[b + 1] === "(" && p >= 0 && p < end;
          if (linked) { if (c !== "!") inline(o, b, false); i = p + 1; }
          else if (c === "[" && o < end && s[o] === "^" && b >= 0 && b < end) i = b + 1;
          else { out.push(c); i++; }
        } else if (c === "<" && (tag = htmlTag(s, i, end))) { if (!tag.joins) out.push(" "); i = tag.end; }
        else if (table && c === "|") { out.push(" "); i++; }
        else if (c === "*" || c === "_" || c === "~" || c === "=") {
          var e = i;
          while (e < end && s[e] === c) e++;
          var len = e - i;
          if ((c === "~" || c === "=") && len !== 2) out.push(s.slice(i, e));
          else {
            var before = i > 0 && !blank(s[i - 1]), after = e < end && !blank(s[e]);
            var opens = after, closes = before;
            if (c === "_") { opens = opens && !(i > 0 && alnum(s[i - 1])); closes = closes && !(e < end && alnum(s[e])); }
            runs.push({ at: out.length, c: c, len: len, opens: opens, closes: closes });
            out.push(s.slice(i, e));
          }
          i = e;
        } else { out.push(c); i++; }
      }
    }
    inline(i, n, table);
    var stack = [];
    runs.forEach(function (r) {
      if (r.closes) {
        for (var k = stack.length - 1; k >= 0; k--) {
          if (stack[k].c === r.c && stack[k].len === r.len) { out[stack[k].at] = ""; out[r.at] = ""; stack.length = k; return; }
        }
      }
      if (r.opens) stack.push(r);
    });
    return out.join("").replace(/[ \t\r\n]+/g, " ").trim();
  }
  window.skavPlainText = function (s) {
    return String(s).split("\n").map(plainLine).filter(function (l) { return l; }).join(" ");
  };
  // The snippet of a section's plain text for the query's words: from 40
  // characters before the first word found, 120 characters, "…" where it
  // is cut. Counted in characters, so a cut never splits a surrogate pair.
  // A palette's rows: one a page, its best line (hits come best first).
  // A page whose row would read exactly as another page's (two pages of
  // one name) says where it is (`where`), so no two rows read the same.
  window.skavOneRowPerPage = function (hits, limit) {
    var pages = new Set(), rows = new Set(), out = [];
    (hits || []).forEach(function (h) {
      var row = [h.page, h.heading == null ? "" : h.heading, h.context == null ? "" : h.context].join("\u0000");
      if (pages.has(h.slug)) return;
      pages.add(h.slug);
      h.where = rows.has(row) ? h.slug : null;
      rows.add(row);
      out.push(h);
    });
    return limit ? out.slice(0, limit) : out;
  };

  window.skavSnippet = function (text, ts) {
    text = String(text);
    var lower = text.toLowerCase(), first = -1;
    ts.forEach(function (t) { var p = lower.indexOf(t); if (p >= 0 && (first < 0 || p < first)) first = p; });
    var chars = Array.from(text), at = first < 0 ? 0 : Array.from(text.slice(0, first)).length;
    var start = Math.max(0, at - 40), end = Math.min(chars.length, start + 120);
    return (start > 0 ? "…" : "") + chars.slice(start, end).join("") + (end < chars.length ? "…" : "");
  };

  // ---- the static site's index ----------------------------------------
  // _search/meta.json holds the documents ([name, slug, length, ext?]),
  // the average length and the shard count; _search/<k>.json the terms
  // whose FNV-1a hash is k modulo that count, each with its postings
  // (document, count; documents after the first as distances). A query
  // loads the table and its words' shards only, and the best pages'
  // sections from their source copies.
  // A site opened from disk may not fetch its files but may load scripts:
  // each file of the index has a twin, X.js beside X.json, that hands its
  // JSON to skavSearchFile. Pages' source copies have none, so hits there
  // come without their sections.
  var own = Object.prototype.hasOwnProperty;
  var loads = {}, handed = {};
  var fromDisk = typeof location !== "undefined" && location.protocol === "file:";
  window.skavSearchFile = function (value) {
    var s = document.currentScript;
    if (s && s.src) handed[s.src] = value;
  };
  function viaScript(url) {
    return new Promise(function (resolve) {
      var s = document.createElement("script");
      s.src = url.replace(/\.json$/, ".js");
      s.onload = function () { resolve(own.call(handed, s.src) ? handed[s.src] : null); s.remove(); };
      s.onerror = function () { resolve(null); s.remove(); };
      (document.head || document.documentElement).appendChild(s);
    });
  }
  function once(url, kind) {
    if (!own.call(loads, url)) {
      if (fromDisk) {
        loads[url] = kind === "text" ? Promise.resolve(null) : viaScript(url);
      } else {
        loads[url] = fetch(url, { credentials: "same-origin" })
          .then(function (r) { return r.ok ? (kind === "text" ? r.text() : r.json()) : null; })
          .catch(function () { return null; });
      }
    }
    return loads[url];
  }
  // The site's pages as the palettes list them ({n, s}), from the index's
  // table; null when it cannot be read.
  window.skavSitePages = function (root) {
    return once(root + "_search/meta.json").then(function (raw) {
      var meta = cleanMeta(raw);
      if (!meta) return null;
      return meta.docs.filter(Array.isArray).map(function (d) {
        return { n: String(d[0] == null ? "" : d[0]), s: String(d[1] == null ? "" : d[1]) };
      });
    });
  };
  function termHash(term) {
    var bytes = encoder.encode(term), h = 0x811c9dc5;
    for (var i = 0; i < bytes.length; i++) { h ^= bytes[i]; h = Math.imul(h, 16777619) >>> 0; }
    return h;
  }
  function cleanMeta(v) {
    if (!v || typeof v !== "object" || !Array.isArray(v.docs)) return null;
    var shards = Number(v.shards);
    if (!(shards >= 1) || Math.floor(shards) !== shards) return null;
    var avg = Number(v.avgDl);
    return { docs: v.docs, shards: shards, avgDl: avg > 0 ? avg : 1 };
  }
  // A page's heading sections as the site's index cuts them: outside
  // frontmatter, fenced code, whole-line comments and blank lines.
  function sections(text) {
    var out = [], cur = { h: "", l: 1, t: "" }, front = false, code = false;
    function close() {
      var t = cur.t.trim();
      if (t || cur.h) out.push({ h: cur.h, l: cur.l, t: t });
    }
    String(text).split("\n").forEach(function (raw, i) {
      var line = raw.replace(/\r$/, "").trim(), no = i + 1;
      if (no === 1 && line === "---") { front = true; return; }
      if (front) { if (line === "---") front = false; return; }
      if (line.length >= 3 && (line.startsWith("```") || line.startsWith("~~~"))) { code = !code; return; }
      if (code || !line) return;
      if (line.length > 3 && line.startsWith("<!--") && line.endsWith("-->")) return;
      var m = /^(#+)(.*)$/.exec(line);
      if (m && m[1].length <= 6 && m[2].trim()) {
        close();
        cur = { h: plainLine(m[2].trim()), l: no, t: "" };
        return;
      }
      var plain = plainLine(line);
      if (plain) cur.t += (cur.t ? " " : "") + plain;
    });
    close();
    return out;
  }
  // The best `limit` pages for the query, ranked by BM25 (k1 1.2, b 0.75):
  // [{page, slug, score, secs}], best first; null when the site has no
  // index to read.
  window.skavSiteSearch = function (root, query, limit) {
    var words = window.skavSearchTerms(query).filter(function (t, i, all) { return all.indexOf(t) === i; });
    return once(root + "_search/meta.json").then(function (raw) {
      var meta = cleanMeta(raw);
      if (!meta) return null;
      return Promise.all(words.map(function (t) { return once(root + "_search/" + (termHash(t) % meta.shards) + ".json"); }))
        .then(function (shards) {
          var N = meta.docs.length, scores = new Map();
          words.forEach(function (t, w) {
            var shard = shards[w];
            if (!shard || typeof shard !== "object" || !own.call(shard, t) || !Array.isArray(shard[t])) return;
            var list = shard[t], df = list.length >> 1;
            if (!df) return;
            var idf = Math.log((N - df + 0.5) / (df + 0.5) + 1), doc = 0;
            for (var j = 0; j + 1 < list.length; j += 2) {
              doc = j === 0 ? Number(list[0]) : doc + Number(list[j]);
              var tf = Number(list[j + 1]) || 0, d = meta.docs[doc];
              if (!(tf > 0) || !Array.isArray(d)) continue;
              var dl = Number(d[2]) || 0;
              scores.set(doc, (scores.get(doc) || 0) + idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl / meta.avgDl)));
            }
          });
          var ranked = Array.from(scores.keys());
          ranked.sort(function (a, b) { return scores.get(b) - scores.get(a) || a - b; });
          ranked = ranked.slice(0, limit || 20);
          return Promise.all(ranked.map(function (doc) {
            var d = meta.docs[doc], slug = String(d[1] == null ? "" : d[1]);
            var ext = typeof d[3] === "string" && d[3] ? d[3] : "md";
            return once(root + window.skavSlugPath(slug) + "/index." + ext, "text").then(function (text) {
              return { page: String(d[0] == null ? "" : d[0]), slug: slug, score: scores.get(doc),
                       secs: text == null ? [] : sections(text) };
            });
          }));
        });
    });
  };
})();
