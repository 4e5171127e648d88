// Fountain screenplay text to HTML. Every piece of source text is escaped
// before markup is added, so the result is safe to insert as HTML; notes
// and boneyard become comments that the page script turns into links.
(function () {
  var TITLE_KEYS = {"title": "", "credit": "credit", "author": "authors", "authors": "authors", "source": "source",
                    "notes": "notes", "draft date": "draft-date", "date": "date", "contact": "contact", "copyright": "copyright"};
  function esc(s) { return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;"); }
  function parse(source) {
    var text = String(source || "").replace(/\r\n?/g, "\n").replace(/[\uE000\uE001]/g, "");
    var stash = [];
    function keep(html) { stash.push(html); return "\uE000" + (stash.length - 1) + "\uE001"; }
    // Boneyard first: its content is never read as script.
    text = text.replace(/\/\*([\s\S]*?)(?:\*\/|$(?![\s\S]))/g, function (m, body) { return keep("<!-- " + esc(body) + " -->"); });
    function restore(html) { return html.replace(/\uE000(\d+)\uE001/g, function (m, i) { return stash[Number(i)]; }); }
    function inline(s) {
      s = esc(s).replace(/\\\*/g, "\uE000*\uE001").replace(/\\_/g, "\uE000_\uE001");
      s = s.replace(/\[\[([\s\S]+?)\]\]/g, function (m, note) { return keep("<!-- " + note + " -->"); });
      var rules = [[/_\*\*\*(\S(?:.*?\S)?)\*\*\*_|\*\*\*_(\S(?:.*?\S)?)_\*\*\*/g, "bold italic underline"],
                   [/_\*\*(\S(?:.*?\S)?)\*\*_|\*\*_(\S(?:.*?\S)?)_\*\*/g, "bold underline"],
                   [/_\*(\S(?:.*?\S)?)\*_|\*_(\S(?:.*?\S)?)_\*/g, "italic underline"],
                   [/\*\*\*(\S(?:.*?\S)?)\*\*\*/g, "bold italic"],
                   [/\*\*(\S(?:.*?\S)?)\*\*/g, "bold"],
                   [/\*(\S(?:.*?\S)?)\*/g, "italic"],
                   [/_(\S(?:.*?\S)?)_/g, "underline"]];
      rules.forEach(function (r) {
        s = s.replace(r[0], function (m, a, b) { return '<span class="' + r[1] + '">' + (a !== undefined ? a : b) + "</span>"; });
      });
      return s.replace(/\uE000([*_])\uE001/g, "$1");
    }
    function lines(ls) { return ls.map(inline).join("<br>"); }
    var all = text.split("\n"), i = 0, title = "", titleHtml = [];
    // Title page: key/value lines at the very start, ended by a blank line.
    var first = /^\s*([^:\n]+):/.exec(all[0] || "");
    if (first && Object.prototype.hasOwnProperty.call(TITLE_KEYS, first[1].trim().toLowerCase())) {
      var entries = [];
      for (; i < all.length && all[i].trim() !== ""; i++) {
        var kv = /^([^:\s][^:]*):\s*(.*)$/.exec(all[i]);
        if (kv && !/^(\t| {3,})/.test(all[i])) entries.push({key: kv[1].trim().toLowerCase(), values: kv[2].trim() ? [kv[2].trim()] : []});
        else if (entries.length) entries[entries.length - 1].values.push(all[i].trim());
      }
      entries.forEach(function (e) {
        if (!Object.prototype.hasOwnProperty.call(TITLE_KEYS, e.key)) return;
        var body = lines(e.values);
        if (e.key === "title") {
          if (!title) title = e.values.join(" ").replace(/[*_]/g, "");
          titleHtml.push("<h1>" + body + "</h1>");
        } else titleHtml.push('<p class="' + TITLE_KEYS[e.key] + '">' + body + "</p>");
      });
    }
    // The body, paragraph by paragraph; a line of exactly two spaces is an
    // empty line inside a paragraph.
    var blocks = [], cur = [];
    for (; i < all.length; i++) {
      var line = all[i];
      if (line.trim() === "" && line !== "  ") { if (cur.length) blocks.push(cur); cur = []; }
      else cur.push(line === "  " ? "" : line.replace(/\s+$/, ""));
    }
    if (cur.length) blocks.push(cur);
    var out = [];
    var lastDialog = -1;
    var SCENE = /^(?:int|ext|est|int\.?\/ext|i\/e)[. ]/i;
    function character(l) {
      if (/^@/.test(l)) return true;
      var name = l.replace(/\s*\^$/, "").replace(/\s*\([^)]*\)\s*$/, "");
      return /[A-Z]/.test(name) && name === name.toUpperCase() && !/[a-z]/.test(name) && !/^[!.>=#~]/.test(name);
    }
    function block(b) {
      var head = b[0], m;
      if (/^\s*\uE000\d+\uE001\s*$/.test(b.join(""))) { out.push(b.join("").trim()); return; }
      if (/^={3,}$/.test(head.trim())) { out.push('<hr class="page-break">'); return rest(b); }
      if ((m = /^(#+)\s*(.*)$/.exec(head))) { out.push('<p class="section" data-depth="' + m[1].length + '">' + inline(m[2]) + "</p>"); return rest(b); }
      if ((m = /^=(?!=)\s*(.*)$/.exec(head))) { out.push('<p class="synopsis">' + inline(m[1]) + "</p>"); return rest(b); }
      if ((/^\.[^.]/.test(head) || SCENE.test(head)) && !/^!/.test(head)) {
        var heading = head.replace(/^\./, ""), number = "";
        heading = heading.replace(/\s*#([^#\s]+)#\s*$/, function (x, n) { number = n; return ""; });
        out.push('<h3 class="scene-heading"' + (number ? ' id="' + esc(number) + '"' : "") + ">" + inline(heading) + "</h3>");
        return rest(b);
      }
      if (b.every(function (l) { return /^>.*<$/.test(l.trim()); })) {
        out.push('<p class="center">' + b.map(function (l) { return inline(l.trim().slice(1, -1).trim()); }).join("<br>") + "</p>");
        return;
      }
      if (b.length === 1 && (/^>/.test(head) || (/TO:$/.test(head) && head === head.toUpperCase()) ||
                             /^(FADE (TO BLACK|OUT)|CUT TO BLACK)\.$/.test(head))) {
        out.push('<p class="trans">' + inline(head.replace(/^>\s*/, "")) + "</p>");
        return;
      }
      var joined = b.join("\n");
      if ((m = /^\[\[([^\]]*(?:\][^\]][^\]]*)*)\]\]$/.exec(joined)) && joined.indexOf("]]") === joined.length - 2) {
        out.push("<!-- " + esc(m[1].trim()) + "-->");
        return;
      }
      if (b.length > 1 && !/^!/.test(head) && character(head)) {
        var dual = /\^\s*$/.test(head);
        var html = '<p class="character">' + inline(head.replace(/^@/, "").replace(/\s*\^\s*$/, "")) + "</p>", said = [];
        b.slice(1).forEach(function (l) {
          if (/^\s*\(.*\)\s*$/.test(l)) {
            if (said.length) { html += '<p class="lines">' + lines(said) + "</p>"; said = []; }
            html += '<p class="paren">' + inline(l.trim()) + "</p>";
          } else said.push(l.trim());
        });
        if (said.length) html += '<p class="lines">' + lines(said) + "</p>";
        if (dual && lastDialog === out.length - 1 && lastDialog >= 0) {
          var left = out.pop().replace('<div class="dialog">', '<div class="dialog left">');
          out.push('<div class="dual-dialogue">' + left + '<div class="dialog right">' + html + "</div></div>");
          lastDialog = -1;
        } else {
          out.push('<div class="dialog">' + html + "</div>");
          lastDialog = out.length - 1;
        }
        return;
      }
      out.push('<p class="action">' + lines(b.map(function (l) { return l.replace(/^!/, ""); })) + "</p>");
    }
    function rest(b) { if (b.length > 1) block(b.slice(1)); }
    blocks.forEach(function (b) {
      var before = out.length;
      block(b);
      if (out.length !== before && lastDialog !== out.length - 1) lastDialog = -1;
    });
    return {title: title, title_page: restore(titleHtml.join("")), script: restore(out.join(""))};
  }
  window.fountain = {parse: parse};
})();
