(function () {
  // The layout's own behaviour, the same on every page of the default
  // theme: the graph widget and the side rail's tabs (the sidebar's folder
  // tree is sidebar-loader.js's). Loaded by base.html as
  //   <script src="…/_static/layout.js" data-root></script>
  // so that no page carries these scripts in its own markup.
  var script = document.currentScript;
  function conf(name, fallback) {
    var v = script ? script.getAttribute("data-" + name) : null;
    return v == null ? fallback : v;
  }
  (function () {
    var root = conf("root", "/");
    try { root = new URL(root, document.baseURI).href; } catch (e) {}
    var doc = document.documentElement;
    var KEY = "skav.graphWidget";
    var pending = null;
    // The graph libraries load once, only when the graph is shown, and
    // download side by side; async=false keeps their order of running.
    // Every caller shares the one promise.
    window.__skavEnsureGraph = function () {
      if (pending) return pending;
      var files = ["graphology.min.js", "graphology-layout-forceatlas2.min.js", "sigma.min.js"];
      pending = Promise.all(files.map(function (file) {
        var src = root + "_static/vendor/sigma/" + file;
        var present = Array.prototype.some.call(document.scripts, function (s) { return s.src === src; });
        if (present) return null;
        return new Promise(function (resolve, reject) {
          var s = document.createElement("script");
          s.src = src;
          s.async = false;
          s.onload = function () { resolve(); };
          s.onerror = function () { reject(new Error("failed to load " + src)); };
          document.head.appendChild(s);
        });
      })).then(function () {
        if (typeof window.__skavBootGraph === "function") window.__skavBootGraph();
      });
      pending.catch(function () {});
      return pending;
    };
    function store(v) { try { localStorage.setItem(KEY, v); } catch (e) {} }
    function stored() { try { return localStorage.getItem(KEY); } catch (e) { return null; } }
    if (document.querySelector('.skav-graph-widget[data-placement="fullscreen"]')) window.__skavEnsureGraph();
    var widget = document.getElementById("skav-graph-widget");
    var drawer = document.getElementById("sidebar-toggle");
    var side = document.querySelector(".drawer-side");
    if (side) side.addEventListener("click", function (e) {
      if (drawer && e.target && e.target.closest && e.target.closest("a")) drawer.checked = false;
    });
    if (!widget) return;
    var launcher = document.getElementById("skav-graph-widget-launcher");
    var toggle = document.getElementById("skav-graph-toggle");
    var close = document.getElementById("skav-graph-widget-close");
    var expanded = stored() === "expanded" || doc.getAttribute("data-graph") === "expanded";
    if (expanded) { doc.setAttribute("data-graph", "expanded"); window.__skavEnsureGraph(); }
    if (launcher) launcher.setAttribute("aria-expanded", expanded ? "true" : "false");
    function overlayOpen() { return widget.classList.contains("skav-graph-widget--open"); }
    function setOverlay(open) {
      widget.classList.toggle("skav-graph-widget--open", open);
      if (toggle) toggle.setAttribute("aria-expanded", open ? "true" : "false");
      doc.style.overflow = open ? "hidden" : "";
      if (open) { window.__skavEnsureGraph(); if (close) close.focus(); }
      else if (toggle) toggle.focus();
    }
    if (launcher) launcher.addEventListener("click", function () {
      doc.setAttribute("data-graph", "expanded");
      store("expanded");
      launcher.setAttribute("aria-expanded", "true");
      window.__skavEnsureGraph();
      if (close) close.focus();
    });
    if (toggle) toggle.addEventListener("click", function () { setOverlay(!overlayOpen()); });
    if (close) close.addEventListener("click", function () {
      if (overlayOpen()) { setOverlay(false); return; }
      doc.removeAttribute("data-graph");
      store("collapsed");
      if (launcher) { launcher.setAttribute("aria-expanded", "false"); launcher.focus(); }
    });
    document.addEventListener("keydown", function (e) { if (e.key === "Escape" && overlayOpen()) setOverlay(false); });
    if (window.matchMedia) {
      var wide = window.matchMedia("(min-width: 900px)");
      var onWide = function () { if (wide.matches && overlayOpen()) setOverlay(false); };
      if (wide.addEventListener) wide.addEventListener("change", onWide); else if (wide.addListener) wide.addListener(onWide);
    }
  })();
  // The "tabs" placement: the graph widget and the page's transclusion
  // panel share the right rail behind two tabs. The reader's pick holds for
  // the document, across single-page navigation; a page without linked
  // pages shows the graph.
  (function () {
    var tabs = document.getElementById("skav-rail-tabs");
    if (!tabs) return;
    var doc = document.documentElement;
    var widget = document.getElementById("skav-graph-widget");
    var byRail = {cards: document.getElementById("skav-rail-tab-cards"), graph: document.getElementById("skav-rail-tab-graph")};
    var wide = window.matchMedia ? window.matchMedia("(min-width: 1280px)") : null;
    var chosen = null;
    if (widget) { widget.setAttribute("role", "tabpanel"); widget.setAttribute("aria-labelledby", "skav-rail-tab-graph"); }
    function panel() { return document.querySelector("[data-skav-volatile] .transclusion-panel, main .transclusion-panel"); }
    function apply() {
      var p = panel(), which = chosen || (p ? "cards" : "graph");
      if (!p) which = "graph";
      byRail.cards.hidden = !p;
      if (p) {
        if (!p.id) p.id = "skav-rail-cards";
        p.setAttribute("role", "tabpanel");
        p.setAttribute("aria-labelledby", "skav-rail-tab-cards");
        byRail.cards.setAttribute("aria-controls", p.id);
      } else byRail.cards.removeAttribute("aria-controls");
      doc.setAttribute("data-rail", which);
      Object.keys(byRail).forEach(function (k) {
        byRail[k].setAttribute("aria-selected", k === which ? "true" : "false");
        byRail[k].tabIndex = k === which ? 0 : -1;
      });
      // The rail shows only on wide screens; the graph loads when shown there.
      if (which === "graph" && (!wide || wide.matches) && window.__skavEnsureGraph) window.__skavEnsureGraph();
    }
    function pick(which) { if (!byRail[which] || byRail[which].hidden) return; chosen = which; apply(); byRail[which].focus(); }
    tabs.addEventListener("click", function (e) {
      var b = e.target && e.target.closest ? e.target.closest("[data-rail]") : null;
      if (b) pick(b.getAttribute("data-rail"));
    });
    tabs.addEventListener("keydown", function (e) {
      if (e.key !== "ArrowLeft" && e.key !== "ArrowRight" && e.key !== "Home" && e.key !== "End") return;
      e.preventDefault();
      var now = doc.getAttribute("data-rail") === "cards" ? "cards" : "graph";
      if (e.key === "Home") pick("cards"); else if (e.key === "End") pick("graph"); else pick(now === "cards" ? "graph" : "cards");
    });
    window.addEventListener("skav:after-navigate", apply);
    if (wide) { if (wide.addEventListener) wide.addEventListener("change", apply); else if (wide.addListener) wide.addListener(apply); }
    apply();
  })();


  // Signing out: a control marked data-skav-sign-out ends the session
  // (its anti-forgery token from data-csrf, else the skav_csrf cookie)
  // and opens the sign-in page. The sidebar's control shows only to a
  // signed-in reader, whose session's token the cookie holds.
  (function () {
    var root = conf("root", "/");
    function csrf() {
      var m = document.cookie.match(/(?:^|;\s*)skav_csrf=([^;]*)/);
      return m ? decodeURIComponent(m[1]) : "";
    }
    var side = document.getElementById("skav-sign-out");
    if (side && csrf()) side.hidden = false;
    document.addEventListener("click", function (e) {
      var b = e.target && e.target.closest ? e.target.closest("[data-skav-sign-out]") : null;
      if (!b) return;
      e.preventDefault();
      var after = function () { location.assign(root + "auth/login"); };
      fetch(root + "auth/logout", {
        method: "POST", credentials: "same-origin", redirect: "manual",
        headers: { "X-CSRF-Token": b.getAttribute("data-csrf") || csrf() },
      }).then(after, after);
    });
  })();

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
