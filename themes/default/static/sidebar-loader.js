// The sidebar's whole folder tree, the same in every theme: a page's own
// markup holds only its part of the tree, and this fills in the rest from
// the one shared tree script, so that no page carries the whole vault.
// Loaded by a layout as
//   <script src="…/_static/sidebar-loader.js" data-root data-index-file
//           data-active data-tree data-holder data-list-class
//           data-folder-class></script>
// data-holder is the id of the element whose content the tree replaces
// (skav-sidebar-tree); data-list-class and data-folder-class are the
// classes of each list and of each folder's item, in the theme's own look.
(function () {
  var script = document.currentScript;
  function conf(name, fallback) {
    var v = script ? script.getAttribute("data-" + name) : null;
    return v == null ? fallback : v;
  }
  var root = conf("root", "/"), indexFile = conf("index-file", "");
  var active = conf("active", ""), treeUrl = conf("tree", "");
  var listClass = conf("list-class", ""), folderClass = conf("folder-class", "");
  // Absolute, so that the links still work after single-page navigation
  // has moved the address to another folder.
  try { root = new URL(root, document.baseURI).href; } catch (e) {}
  var holder = document.getElementById(conf("holder", "skav-sidebar-tree"));
  function build(nodes) {
    var ul = document.createElement("ul");
    if (listClass) ul.className = listClass;
    nodes.forEach(function (n) {
      var li = document.createElement("li");
      if (n.f) {
        if (folderClass) li.className = folderClass;
        var d = document.createElement("details");
        if (active.indexOf(n.s + "/") === 0) d.open = true;
        var s = document.createElement("summary");
        s.textContent = n.n;
        d.appendChild(s);
        d.appendChild(build(n.c || []));
        li.appendChild(d);
      } else {
        var a = document.createElement("a");
        a.setAttribute("href", root + (window.skavSlugPath ? window.skavSlugPath(n.s) : n.s) + "/" + indexFile);
        a.textContent = n.n;
        if (n.s === active) a.classList.add("active");
        if (n.d) { a.classList.add("skav-denied-" + n.d); a.setAttribute("aria-disabled", "true"); }
        li.appendChild(a);
      }
      ul.appendChild(li);
    });
    return ul;
  }
  if (!holder || !treeUrl) return;
  var s = document.createElement("script");
  s.src = treeUrl;
  s.onload = function () {
    if (!Array.isArray(window.__skavSidebarTree)) return;
    holder.textContent = "";
    holder.appendChild(build(window.__skavSidebarTree));
  };
  document.head.appendChild(s);
})();
