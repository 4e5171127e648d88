// Groups a page's backlinks by the top folder of the linking page and
// folds each group after five items behind a "Show n more" button.
(function () {
  "use strict";
  var LIMIT = 5;
  if (!document.getElementById("skav-backlinks-style")) {
    var style = document.createElement("style");
    style.id = "skav-backlinks-style";
    style.textContent =
      ".skav-backlink-hidden{display:none}" +
      ".skav-backlink-folder{font-size:.75rem;font-weight:700;text-transform:uppercase;letter-spacing:.05em;opacity:.5;margin-top:.75rem;list-style:none}" +
      ".skav-backlink-folder:first-child{margin-top:0}" +
      ".skav-backlink-more{list-style:none}" +
      ".skav-backlink-more button{background:none;border:0;padding:0;cursor:pointer;color:oklch(var(--p))}" +
      ".skav-backlink-more button:hover{text-decoration:underline}";
    document.head.appendChild(style);
  }
  var lists = document.querySelectorAll("ul.skav-backlinks");
  Array.prototype.forEach.call(lists, function (list) {
    var items = Array.prototype.filter.call(list.children, function (li) { return li.classList.contains("skav-backlink"); });
    if (items.length < 2) return;
    var groups = {}, names = [], root = [];
    items.forEach(function (li) {
      var slug = li.getAttribute("data-slug") || "", cut = slug.indexOf("/");
      if (cut > 0) {
        var folder = slug.slice(0, cut);
        if (!Object.prototype.hasOwnProperty.call(groups, folder)) { groups[folder] = []; names.push(folder); }
        groups[folder].push(li);
      } else root.push(li);
    });
    names.sort(function (a, b) { return a.localeCompare(b); });
    var ordered = names.map(function (n) { return { name: n, items: groups[n] }; });
    if (root.length) ordered.push({ name: "root", items: root });
    if (ordered.length === 1 && items.length <= LIMIT) return;
    while (list.firstChild) list.removeChild(list.firstChild);
    ordered.forEach(function (g) {
      if (ordered.length > 1) {
        var head = document.createElement("li");
        head.className = "skav-backlink-folder";
        head.textContent = g.name;
        list.appendChild(head);
      }
      g.items.forEach(function (li, i) {
        li.classList.toggle("skav-backlink-hidden", i >= LIMIT);
        list.appendChild(li);
      });
      var hidden = g.items.length - LIMIT;
      if (hidden <= 0) return;
      var more = document.createElement("li");
      more.className = "skav-backlink-more";
      var button = document.createElement("button");
      button.type = "button";
      button.textContent = "Show " + hidden + " more";
      button.setAttribute("aria-expanded", "false");
      button.addEventListener("click", function () {
        g.items.forEach(function (li) { li.classList.remove("skav-backlink-hidden"); });
        button.setAttribute("aria-expanded", "true");
        more.hidden = true;
      });
      more.appendChild(button);
      list.appendChild(more);
    });
  });
})();
