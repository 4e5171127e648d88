// The docs theme's page script: the table of contents from the article's
// headings, the active entry while reading, and copy buttons on code
// blocks. One file for every page; it stops quietly where the page has no
// article.
(function () {
  var article = document.getElementById("docs-article"), nav = document.getElementById("toc-nav");
  if (!article) return;
  var heads = Array.prototype.slice.call(article.querySelectorAll("h1, h2, h3, h4"));
  if (nav && heads.length) {
    var list = document.createElement("ul"), byId = Object.create(null);
    list.className = "toc-list";
    heads.forEach(function (h, i) {
      if (!h.id) h.id = "h-" + i;
      var item = document.createElement("li");
      item.className = "toc-item toc-h" + h.tagName.charAt(1);
      var a = document.createElement("a");
      a.className = "toc-link";
      a.setAttribute("href", "#" + encodeURIComponent(h.id));
      a.textContent = h.textContent;
      item.appendChild(a);
      list.appendChild(item);
      byId[h.id] = a;
    });
    nav.textContent = "";
    nav.appendChild(list);
    if ("IntersectionObserver" in window) {
      var seen = new IntersectionObserver(function (entries) {
        entries.forEach(function (e) {
          if (!e.isIntersecting) return;
          list.querySelectorAll(".toc-active").forEach(function (a) { a.classList.remove("toc-active"); });
          if (byId[e.target.id]) byId[e.target.id].classList.add("toc-active");
        });
      }, {rootMargin: "-5% 0px -80% 0px"});
      heads.forEach(function (h) { seen.observe(h); });
    }
  }
  if (!navigator.clipboard) return;
  document.querySelectorAll(".prose pre").forEach(function (pre) {
    var btn = document.createElement("button");
    btn.type = "button";
    btn.className = "copy-btn";
    btn.textContent = "Copy";
    btn.addEventListener("click", function () {
      var code = pre.querySelector("code");
      navigator.clipboard.writeText((code || pre).textContent).then(function () {
        btn.textContent = "Copied!";
        btn.classList.add("copied");
        setTimeout(function () { btn.textContent = "Copy"; btn.classList.remove("copied"); }, 2000);
      }, function () {});
    });
    pre.appendChild(btn);
  });
})();
