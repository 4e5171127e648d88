// Single-page navigation: a same-origin link click fetches the target page
// and swaps only its volatile region (the element marked
// data-skav-volatile, else main), so that the sidebar, the search palette
// and the graph widget stay mounted. Anything unusual falls back to a full
// page load.
(function () {
  "use strict";
  if (window.__skavSpaMounted) return;
  if (!window.history || !history.pushState || typeof fetch !== "function" || typeof DOMParser !== "function") return;
  window.__skavSpaMounted = true;

  function volatileOf(doc) {
    return doc.querySelector("[data-skav-volatile]") || doc.querySelector("main");
  }

  function withoutHash(href) {
    var i = href.indexOf("#");
    return i < 0 ? href : href.slice(0, i);
  }

  function isGraphRoute(u) { return /(?:^|\/)_graph(?:\.html)?\/?$/.test(u.pathname); }
  function isEditorRoute(u) { return /^\/edit(?:\/|$)/.test(u.pathname); }

  // Links outside the volatile region keep working after the address
  // changes: in a static site they are relative to the page they came with.
  (function absolutise() {
    var region = volatileOf(document);
    var links = document.querySelectorAll("a[href]");
    for (var i = 0; i < links.length; i++) {
      var a = links[i], raw = a.getAttribute("href");
      if (region && region.contains(a)) continue;
      if (!raw || raw.charAt(0) === "#" || /^[a-z][a-z0-9+.-]*:/i.test(raw)) continue;
      a.setAttribute("href", a.href);
    }
  })();

  function mark(name) { try { performance.mark(name); } catch (e) { /* no timing */ } }
  function measure() { try { performance.measure("skav:navigate", "skav:navigate:start"); } catch (e) { /* no mark */ } }

  function fullLoad(url) { location.assign(url); }

  var shown = withoutHash(location.href);
  // Each navigation has a number; an answer that arrives after a later
  // navigation started is dropped, so a slow page never replaces a newer one.
  var latest = 0;

  function flash(target) {
    var parent = target.parentElement;
    if (!parent) return;
    parent.classList.remove("line-anchor-flash");
    void parent.offsetWidth;
    parent.classList.add("line-anchor-flash");
    setTimeout(function () { parent.classList.remove("line-anchor-flash"); }, 2100);
  }

  function rerunScripts(root) {
    var scripts = root.querySelectorAll("script");
    for (var i = 0; i < scripts.length; i++) {
      var old = scripts[i], fresh = document.createElement("script");
      for (var k = 0; k < old.attributes.length; k++) fresh.setAttribute(old.attributes[k].name, old.attributes[k].value);
      // Inserted scripts are asynchronous by default; keep document order.
      fresh.async = false;
      fresh.text = old.text;
      old.parentNode.replaceChild(fresh, old);
    }
  }

  function navigate(url, push) {
    var ticket = ++latest;
    fetch(url, { credentials: "same-origin", headers: { Accept: "text/html" } })
      .then(function (r) {
        if (!r.ok) throw new Error("status " + r.status);
        return r.text();
      })
      .then(function (text) {
        if (ticket !== latest) return;
        var doc = new DOMParser().parseFromString(text, "text/html");
        var current = volatileOf(document), next = volatileOf(doc);
        if (!current || !next) { fullLoad(url); return; }
        var target = new URL(url, location.href);
        var ev;
        try {
          ev = new CustomEvent("skav:before-navigate", {
            cancelable: true, detail: { fromSlug: location.pathname, toSlug: target.pathname, url: url },
          });
        } catch (e) { fullLoad(url); return; }
        if (!window.dispatchEvent(ev)) { fullLoad(url); return; }
        // The address changes before the new content goes in, so that its
        // relative links and script sources resolve against its own page.
        // A place on the page is reached below by a fragment navigation of
        // the document's own, which sets :target as a full load would.
        if (push) history.pushState({ skav: true, url: url }, "", target.hash ? withoutHash(url) : url);
        shown = withoutHash(location.href);
        if (doc.title) document.title = doc.title;
        var incoming = document.importNode(next, true);
        current.parentNode.replaceChild(incoming, current);
        rerunScripts(incoming);
        if (push) {
          var id = "";
          try { id = decodeURIComponent(target.hash.slice(1)); } catch (e) { id = target.hash.slice(1); }
          var el = id ? document.getElementById(id) : null;
          if (el) {
            location.replace(target.hash);
            el.scrollIntoView();
            flash(el);
          } else {
            if (target.hash) history.replaceState({ skav: true, url: url }, "", url);
            window.scrollTo(0, 0);
          }
        }
        try {
          window.dispatchEvent(new CustomEvent("skav:after-navigate", { detail: { slug: location.pathname, contentRoot: incoming } }));
        } catch (e) { /* listeners failed */ }
        measure();
      })
      .catch(function () { if (ticket === latest) fullLoad(url); });
  }

  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    var raw = a.getAttribute("href");
    if (!raw || raw.charAt(0) === "#") return;
    if (a.getAttribute("target") === "_blank" || a.hasAttribute("download")) return;
    if (a.getAttribute("data-skav-spa") === "off") return;
    var u;
    try { u = new URL(a.href, location.href); } catch (err) { return; }
    if (u.origin !== location.origin || (u.protocol !== "http:" && u.protocol !== "https:")) return;
    if (withoutHash(u.href) === withoutHash(location.href)) return;
    var here = new URL(location.href);
    if (isGraphRoute(here) || isGraphRoute(u) || isEditorRoute(here) || isEditorRoute(u)) return;
    e.preventDefault();
    mark("skav:navigate:start");
    navigate(u.href, true);
  });

  window.addEventListener("popstate", function () {
    // A move between fragments of the same page is the browser's own.
    if (withoutHash(location.href) === shown) return;
    mark("skav:navigate:start");
    navigate(location.href, false);
  });
})();
