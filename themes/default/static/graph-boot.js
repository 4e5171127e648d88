// The vault's link graph in the browser, drawn by sigma over a graphology
// graph laid out by ForceAtlas2: the docked mini-map and the full-page
// graph. The three libraries are loaded by the layout's graph loader,
// which then calls __skavBootGraph. Styling (dead links, folders, hover,
// focus, mode) is applied by reducers on redraw, never by re-importing.
(function () {
  "use strict";

  // The configuration's addresses are fixed now, against this page, so
  // that a later single-page navigation cannot change where they point.
  (function resolveConfig() {
    var cfg = window.__skavGraphConfig;
    if (!cfg || typeof cfg !== "object" || cfg.__skavResolved) return;
    try {
      if ("root" in cfg) cfg.root = new URL(String(cfg.root), document.baseURI).href;
      if ("graphUrl" in cfg && cfg.graphUrl) cfg.graphUrl = new URL(String(cfg.graphUrl), document.baseURI).href;
      cfg.__skavResolved = true;
    } catch (e) { /* keep as given */ }
  })();

  var MODES = { local: true, vault: true, off: true };
  var MODE_KEY = "skav:graph:mode";
  var FALLBACK = {
    node: "#6366f1", nodeDead: "#9ca3af", nodeFaded: "rgba(99,102,241,0.25)", nodeActive: "#f59e0b",
    edge: "#9ca3af", edgeDead: "rgba(156,163,175,0.6)", edgeFaded: "rgba(156,163,175,0.15)",
    label: "#1f2937", labelFont: "ui-sans-serif, system-ui, sans-serif",
  };
  var PROPS = {
    node: "--skav-graph-node", nodeDead: "--skav-graph-node-dead", nodeFaded: "--skav-graph-node-faded",
    nodeActive: "--skav-graph-node-active", edge: "--skav-graph-edge", edgeDead: "--skav-graph-edge-dead",
    edgeFaded: "--skav-graph-edge-faded", label: "--skav-graph-label", labelFont: "--skav-graph-label-font",
  };

  // A failure while the graph is built or drawn is the reader's to know:
  // logged, and told in a short line where the graph would be.
  function report(e) {
    var text = e && e.message ? String(e.message) : String(e);
    try { console.error("skav graph: " + text); } catch (x) { /* no console */ }
    var canvas = document.getElementById("skav-graph");
    var host = (canvas && canvas.parentElement) || document.body;
    if (!host || host.querySelector(".skav-script-error")) return;
    var p = document.createElement("p");
    p.className = "skav-script-error";
    p.setAttribute("role", "alert");
    p.textContent = "The graph could not be drawn: " + text;
    host.appendChild(p);
  }
  function guard(f) { try { return f(); } catch (e) { report(e); return undefined; } }
  // For what a browser may refuse without fault (storage, timing marks, a
  // new window); the caller goes on without it.
  function quiet(f) { try { return f(); } catch (e) { return undefined; } }
  function emit(name, detail) { quiet(function () { window.dispatchEvent(new CustomEvent(name, { detail: detail })); }); }
  function num(v) { return typeof v === "number" && isFinite(v) ? v : 0; }

  // ---- helpers ---------------------------------------------------------

  function topFolder(slug) {
    var s = String(slug == null ? "" : slug), cut = s.indexOf("/");
    return cut >= 0 ? s.slice(0, cut) : "";
  }
  function hue(text) {
    var h = 0;
    for (var i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
    return Math.abs(h) % 360;
  }
  function hslHex(hDeg, s, l) {
    var c = (1 - Math.abs(2 * l - 1)) * s, hp = hDeg / 60, x = c * (1 - Math.abs((hp % 2) - 1)), m = l - c / 2;
    var rgb = hp < 1 ? [c, x, 0] : hp < 2 ? [x, c, 0] : hp < 3 ? [0, c, x] : hp < 4 ? [0, x, c] : hp < 5 ? [x, 0, c] : [c, 0, x];
    return "#" + rgb.map(function (v) {
      var n = Math.round((v + m) * 255);
      n = Math.max(0, Math.min(255, n));
      return (n < 16 ? "0" : "") + n.toString(16);
    }).join("");
  }
  var folderMemo = {};
  function folderColour(folder) {
    if (!Object.prototype.hasOwnProperty.call(folderMemo, folder)) folderMemo[folder] = hslHex(hue(folder), 0.62, 0.55);
    return folderMemo[folder];
  }
  function nodeSize(a) { return Math.max(3, 3 + Math.sqrt(num(a.outlink_count) + num(a.backlink_count))); }
  function hasPosition(a) { return typeof a.x === "number" && typeof a.y === "number" && isFinite(a.x) && isFinite(a.y); }

  // Starting positions for the nodes that carry none, the same on every
  // load: from the most linked node outwards, each node's unplaced
  // neighbours fan out around it, and each unconnected part starts on its
  // own turn of a sunflower spiral. Linked pages start near each other, so
  // the layout needs far fewer steps than from scattered points. True when
  // every node already has a place (the site lays its graph out ahead).
  var TURN = Math.PI * (3 - Math.sqrt(5));
  function seedPositions(g) {
    var keys = g.nodes(), n = keys.length, index = {}, i;
    for (i = 0; i < n; i++) index[keys[i]] = i;
    var adj = keys.map(function () { return []; });
    g.forEachEdge(function (e, a, s, t) {
      var u = index[s], v = index[t];
      if (u !== v) { adj[u].push(v); adj[v].push(u); }
    });
    var x = new Float64Array(n), y = new Float64Array(n), heading = new Float64Array(n), placed = new Uint8Array(n);
    var fixed = 0;
    i = 0;
    g.forEachNode(function (key, a) { if (hasPosition(a)) { placed[i] = 1; fixed++; } i++; });
    if (fixed === n) return true;
    var given = placed.slice();
    var order = keys.map(function (k, j) { return j; });
    order.sort(function (a, b) { return adj[b].length - adj[a].length || a - b; });
    var slot = 0, queue = new Int32Array(n);
    order.forEach(function (root) {
      if (placed[root]) return;
      placed[root] = 1;
      var r0 = Math.sqrt(slot) * 20;
      x[root] = r0 * Math.cos(slot * TURN);
      y[root] = r0 * Math.sin(slot * TURN);
      slot++;
      var head = 0, tail = 0;
      queue[tail++] = root;
      while (head < tail) {
        var p = queue[head], kids = [];
        adj[p].forEach(function (c) { if (!placed[c]) { placed[c] = 1; kids.push(c); } });
        // The root's neighbours fill a disc round it; a later node's fan
        // out in the half facing away from its parent.
        var reach = 2 + Math.sqrt(kids.length) * 1.5;
        for (var k = 0; k < kids.length; k++) {
          var c = kids[k], angle, r;
          if (head === 0) { angle = k * TURN; r = reach * Math.sqrt((k + 0.5) / kids.length); }
          else { angle = heading[p] - Math.PI / 2 + Math.PI * (k + 0.5) / kids.length; r = reach * (0.6 + 0.4 * ((k * TURN) % 1)); }
          heading[c] = angle;
          x[c] = x[p] + r * Math.cos(angle);
          y[c] = y[p] + r * Math.sin(angle);
          queue[tail++] = c;
        }
        head++;
        slot += kids.length;
      }
    });
    // Spread to about the size the layout settles at.
    var mean = 0, free = n - fixed;
    for (i = 0; i < n; i++) if (!given[i]) mean += Math.sqrt(x[i] * x[i] + y[i] * y[i]);
    mean /= free;
    var scale = mean > 0 ? 13 * Math.sqrt(free) / mean : 1;
    i = 0;
    g.updateEachNodeAttributes(function (key, a) {
      if (!given[i]) { a.x = x[i] * scale; a.y = y[i] * scale; }
      i++;
      return a;
    });
    return false;
  }

  function isGraphPath(path) { return /(?:^|\/)_graph(?:\.html)?\/?(?:[?#]|$)/.test(path); }

  // The graph data, loaded once: from the inline element, else from the
  // graph address.
  var dataPending = null;
  function graphData(graphUrl) {
    if (dataPending) return dataPending;
    var el = document.getElementById("skav-graph-index");
    var text = el ? el.textContent : "";
    if (text && text.trim()) {
      var parsed = quiet(function () { return JSON.parse(text); });
      if (parsed && typeof parsed === "object") return (dataPending = Promise.resolve(parsed));
    }
    if (!graphUrl) return (dataPending = Promise.resolve(null));
    dataPending = fetch(graphUrl, { credentials: "same-origin" })
      .then(function (r) {
        if (!r.ok) throw new Error("the graph index answered " + r.status);
        return r.json();
      });
    return dataPending;
  }
  // The full-page graph is always shown, so its data loads beside the
  // libraries instead of after them.
  guard(function () {
    var cfg = window.__skavGraphConfig;
    if (!cfg || typeof cfg !== "object" || !document.getElementById("skav-graph")) return;
    if (!document.querySelector('.skav-graph-widget[data-placement="fullscreen"]')) return;
    // Its failure is told when the graph starts.
    graphData("graphUrl" in cfg ? String(cfg.graphUrl || "") : "").catch(function () {});
  });

  // ---- boot ----------------------------------------------------------

  window.__skavBootGraph = function () {
    if (window.__skavGraphBooted) return;
    var canvas = document.getElementById("skav-graph");
    if (!canvas) return;
    window.__skavGraphBooted = true;

    var cfg = window.__skavGraphConfig && typeof window.__skavGraphConfig === "object" ? window.__skavGraphConfig : {};
    var root = "root" in cfg ? String(cfg.root) : "";
    var indexFile = "indexFile" in cfg ? String(cfg.indexFile) : "index.html";
    var graphUrl = "graphUrl" in cfg ? String(cfg.graphUrl || "") : "";
    var base = quiet(function () { return new URL(root, document.baseURI).href; }) || document.baseURI;

    var widget = canvas.closest("[data-mode]") || canvas.parentElement || canvas;
    var stored = quiet(function () { return sessionStorage.getItem(MODE_KEY); });
    if (stored && MODES[stored]) widget.setAttribute("data-mode", stored);
    if (!widget.getAttribute("data-mode")) widget.setAttribute("data-mode", "local");
    var fullscreen = widget.getAttribute("data-placement") === "fullscreen";
    var folderColours = widget.getAttribute("data-folder-colour") !== "off";

    var palette = readPalette();
    var activeSlug = document.body.getAttribute("data-slug") || "";
    var graph = null, renderer = null, activeSet = null, hovered = null, hoverSet = null;
    var filter = { search: "", minDegree: 0 };
    var focus = { slug: "", depth: 1, reachable: null };
    var focusMemo = {};
    var dashed = null;
    var labelsOn = true;

    function readPalette() {
      var style = quiet(function () { return getComputedStyle(widget); });
      var out = {};
      Object.keys(PROPS).forEach(function (k) {
        var v = style ? String(style.getPropertyValue(PROPS[k]) || "").trim() : "";
        out[k] = v || FALLBACK[k];
      });
      return out;
    }
    function mode() { var m = widget.getAttribute("data-mode"); return MODES[m] ? m : "local"; }

    function neighbourhood(slug) {
      if (!slug || !graph || !graph.hasNode(slug)) return null;
      var set = {};
      set[slug] = true;
      graph.forEachNeighbor(slug, function (n) { set[n] = true; });
      return set;
    }
    function reach(slug, depth) {
      var key = depth + "\u0000" + slug;
      if (Object.prototype.hasOwnProperty.call(focusMemo, key)) return focusMemo[key];
      var set = null;
      if (graph && graph.hasNode(slug)) {
        set = {};
        set[slug] = true;
        var frontier = [slug];
        for (var d = 0; d < depth && frontier.length; d++) {
          var next = [];
          frontier.forEach(function (n) {
            graph.forEachNeighbor(n, function (m) { if (!set[m]) { set[m] = true; next.push(m); } });
          });
          frontier = next;
        }
      }
      focusMemo[key] = set;
      return set;
    }

    function passes(key, a) {
      if (focus.reachable && !focus.reachable[key]) return false;
      if (filter.minDegree > 0 && num(a.outlink_count) + num(a.backlink_count) < filter.minDegree) return false;
      if (filter.search) {
        var text = (String(a.label == null ? "" : a.label) + " " + String(a.slug == null ? key : a.slug)).toLowerCase();
        if (text.indexOf(filter.search) < 0) return false;
      }
      return true;
    }

    function nodeReducer(key, a) {
      var out = {};
      for (var k in a) out[k] = a[k];
      out.label = a.label != null && a.label !== "" ? String(a.label) : a.slug != null && a.slug !== "" ? String(a.slug) : key;
      out.size = nodeSize(a);
      if (!passes(key, a)) { out.hidden = true; return out; }
      var slug = a.slug != null ? String(a.slug) : key;
      if (a.is_dead) {
        out.color = palette.nodeDead;
        out.size = Math.max(2, out.size * 0.75);
        out.zIndex = 0;
      } else {
        var folder = folderColours ? topFolder(slug) : "";
        out.color = folder ? folderColour(folder) : palette.node;
      }
      if (focus.slug && key === focus.slug && !hovered) {
        out.color = palette.nodeActive; out.size *= 1.6; out.highlighted = true; out.zIndex = 2;
      }
      if (hovered) {
        if (key === hovered) { out.color = palette.nodeActive; out.size *= 1.4; out.highlighted = true; out.zIndex = 2; }
        else if (hoverSet && hoverSet[key]) out.zIndex = 1;
        else { out.color = palette.nodeFaded; out.label = ""; out.zIndex = 0; }
        return out;
      }
      if (mode() === "local" && activeSlug && activeSet) {
        if (key === activeSlug) { out.color = palette.nodeActive; out.size *= 1.6; out.highlighted = true; out.zIndex = 2; }
        else if (!activeSet[key]) { out.color = palette.nodeFaded; out.label = ""; }
      }
      return out;
    }

    function edgeReducer(edge, a) {
      var out = {};
      for (var k in a) out[k] = a[k];
      var s = graph.source(edge), t = graph.target(edge);
      var sa = graph.getNodeAttributes(s), ta = graph.getNodeAttributes(t);
      if (!passes(s, sa) || !passes(t, ta)) { out.hidden = true; return out; }
      if (a.is_dead || ta.is_dead) {
        out.color = palette.edgeDead; out.zIndex = 0;
        if (dashed) out.type = "dashed";
      } else out.color = palette.edge;
      if (hovered) {
        if (s === hovered || t === hovered) { out.color = palette.edge; out.size = 2; out.zIndex = 1; }
        else out.hidden = true;
        return out;
      }
      if (mode() === "local" && activeSet && (!activeSet[s] || !activeSet[t])) out.color = palette.edgeFaded;
      return out;
    }

    function hasSize() { return canvas.offsetWidth > 0 && canvas.offsetHeight > 0; }
    function refresh() { if (renderer && hasSize()) guard(function () { renderer.refresh(); }); }

    function pageUrl(key) {
      var a = graph && graph.hasNode(key) ? graph.getNodeAttributes(key) : {};
      var slug = a.slug != null && a.slug !== "" ? String(a.slug) : key;
      if (window.skavSlugPath) slug = window.skavSlugPath(slug);
      return quiet(function () { return new URL(slug + "/" + indexFile, base).href; }) || root + slug + "/" + indexFile;
    }
    function openPage(key, newTab) {
      var url = pageUrl(key);
      if (newTab) { quiet(function () { var w = window.open(url, "_blank", "noopener"); if (w) w.opener = null; }); return; }
      if (window.__skavSpaMounted) {
        var a = document.createElement("a");
        a.href = url;
        a.rel = "skav-graph-nav";
        a.style.display = "none";
        document.body.appendChild(a);
        a.click();
        a.parentNode.removeChild(a);
        return;
      }
      location.assign(url);
    }

    function camera() { return renderer ? guard(function () { return renderer.getCamera(); }) : null; }
    // A draw during a camera move leaves the edges out on a large graph;
    // one that ends the move on the same view draws nothing after it, so
    // the end of each move draws once more.
    function afterMove(moved) {
      if (moved && typeof moved.then === "function") moved.then(function () {
        guard(function () { if (renderer.getSetting("hideEdgesOnMove")) renderer.scheduleRender(); });
      });
    }
    function moveTo(key, ratio, duration) {
      var cam = camera();
      if (!cam) return;
      guard(function () {
        var d = renderer.getNodeDisplayData(key);
        if (d) afterMove(cam.animate({ x: d.x, y: d.y, ratio: ratio }, { duration: duration }));
      });
    }
    function fit(duration) { var cam = camera(); if (cam) guard(function () { afterMove(cam.animatedReset({ duration: duration })); }); }

    function applyMode() {
      activeSet = mode() === "local" ? neighbourhood(activeSlug) : null;
      refresh();
      if (mode() === "vault") fit(250);
    }
    function setMode(m) {
      if (!MODES[m]) return;
      widget.setAttribute("data-mode", m);
      quiet(function () { sessionStorage.setItem(MODE_KEY, m); });
    }

    function legend() {
      if (!graph) return [];
      var seen = {};
      graph.forEachNode(function (key, a) {
        if (a.is_dead) return;
        var f = topFolder(a.slug != null ? a.slug : key);
        if (f) seen[f] = true;
      });
      return Object.keys(seen).sort().map(function (f) { return { folder: f, colour: folderColour(f) }; });
    }

    // ForceAtlas2 runs before the first draw, from the seeded positions,
    // in short slices so that the page keeps answering, and stops once the
    // nodes have settled: a draw of a large graph costs as much as many
    // layout steps, so drawing before the layout ends only adds draws.
    var LAYOUT_STEPS = 150, LAYOUT_SETTLED = 0.02;
    function layout(done) {
      var lib = window.graphologyLayoutForceAtlas2 || window.graphologyLibForceatlas2 || window.forceAtlas2;
      if (!lib) { done(); return; }
      var settings = quiet(function () { return typeof lib.inferSettings === "function" ? lib.inferSettings(graph) : null; }) ||
        { barnesHutOptimize: graph.order > 500, strongGravityMode: true, gravity: 1 };
      var assign = function () {
        if (typeof lib.assign === "function") guard(function () { lib.assign(graph, { iterations: LAYOUT_STEPS, settings: settings }); });
      };
      // Where the layout ran and when it ended, for whoever measures the page.
      var ran = function (where) { quiet(function () { performance.mark("skav:graph:layout", { detail: where }); }); };
      var then = done;
      done = function () { quiet(function () { performance.mark("skav:graph:layout:end"); }); then(); };
      // In a worker first, so that the page answers while a large graph
      // settles; in slices on this thread when no worker can run (a page
      // opened from a file, a worker refused).
      var slices = function () {
        if (typeof lib.inSlices !== "function") return false;
        var job = guard(function () {
          return lib.inSlices(graph, { settings: settings, iterations: LAYOUT_STEPS, tolerance: LAYOUT_SETTLED }, function (error) {
            if (error) assign();
            done();
          });
        });
        if (job) ran("slices");
        return !!job;
      };
      if (typeof lib.inWorker === "function" && location.protocol !== "file:") {
        var script = Array.prototype.filter.call(document.scripts, function (s) {
          return /\/graphology-layout-forceatlas2\.min\.js(?:$|[?#])/.test(s.src);
        })[0];
        var worker = script && quiet(function () {
          return lib.inWorker(graph, { settings: settings, iterations: LAYOUT_STEPS, tolerance: LAYOUT_SETTLED }, script.src, function (error) {
            if (!error) { done(); return; }
            if (!slices()) { assign(); done(); }
          });
        });
        if (worker) { ran("worker"); return; }
      }
      if (slices()) return;
      var Supervisor = lib.FA2LayoutSupervisor || window.FA2LayoutSupervisor || window.graphologyLayoutForceatlas2Supervisor;
      if (typeof Supervisor === "function" && typeof Worker === "function") {
        var sup = quiet(function () { var s = new Supervisor(graph, { settings: settings }); s.start(); return s; });
        if (sup) { setTimeout(function () { guard(function () { sup.stop(); }); done(); }, 2000); return; }
      }
      assign();
      done();
    }
    // The renderer has just drawn the settled positions: no redraw.
    function layoutDone() {
      quiet(function () { performance.measure("skav:graph:render", "skav:graph:render:start"); });
      emit("skav:graph:layoutstop");
    }

    var LARGE = 500;
    var watchers = [];
    function stopWatching() { watchers.forEach(function (w) { quiet(w); }); watchers = []; }
    function mount() {
      if (renderer || !hasSize()) return;
      var Sigma = window.Sigma;
      dashed = (Sigma && ((Sigma.edgePrograms && Sigma.edgePrograms.dashed) || Sigma.EdgeDashedProgram)) || window.EdgeDashedProgram || null;
      // The reducers read the active set from the first draw on.
      activeSet = mode() === "local" ? neighbourhood(activeSlug) : null;
      var r = guard(function () {
        var settings = {
          nodeReducer: nodeReducer, edgeReducer: edgeReducer,
          labelFont: palette.labelFont, labelColor: { color: palette.label },
          renderLabels: labelsOn, defaultEdgeType: "line", zIndex: true, allowInvalidContainer: true,
          // Sigma's default (6 px) hides the label of every node of a few
          // links, which is most of a small vault; and its grid keeps one
          // label a 100 px cell, so nodes drawn close together lost theirs.
          labelRenderedSizeThreshold: 0,
          labelDensity: 1000,
          stagePadding: window.innerWidth < 900 ? 120 : 60,
        };
        // A large graph labels its hubs and the hovered node, and more as
        // the reader zooms in; pans and zooms draw nodes only.
        if (graph.order > LARGE) {
          // One label a grid cell, the cell's biggest node first: labels
          // spread over the drawing without covering each other.
          settings.labelRenderedSizeThreshold = 0;
          settings.labelDensity = 1;
          settings.hideEdgesOnMove = true;
          settings.hideLabelsOnMove = true;
        }
        if (dashed) settings.edgeProgramClasses = { dashed: dashed };
        return new Sigma(graph, canvas, settings);
      });
      if (!r) return;
      renderer = r;
      stopWatching();
      wire();
      if (mode() === "vault") fit(250);
      publish();
      emit("skav:graph:ready", { legend: legend() });
      layoutDone();
    }

    function watchSize() {
      var again = function () { mount(); };
      if (typeof ResizeObserver === "function") {
        var ro = new ResizeObserver(again);
        ro.observe(canvas);
        watchers.push(function () { ro.disconnect(); });
      }
      if (typeof MutationObserver === "function") {
        var mo = new MutationObserver(again);
        mo.observe(widget, { attributes: true, attributeFilter: ["class", "style", "data-mode", "data-placement"] });
        mo.observe(document.documentElement, { attributes: true, attributeFilter: ["data-graph"] });
        watchers.push(function () { mo.disconnect(); });
      }
      window.addEventListener("resize", again);
      watchers.push(function () { window.removeEventListener("resize", again); });
    }

    function wire() {
      renderer.on("enterNode", function (e) { hovered = e.node; hoverSet = neighbourhood(e.node); refresh(); });
      renderer.on("leaveNode", function () { hovered = null; hoverSet = null; refresh(); });
      renderer.on("clickNode", function (e) {
        var ev = e.event && e.event.original ? e.event.original : {};
        if (ev.metaKey || ev.ctrlKey || ev.shiftKey) { openPage(e.node, true); return; }
        if (!fullscreen || focus.slug === e.node) { openPage(e.node, false); return; }
        focus.slug = e.node;
        focus.depth = 1;
        focus.reachable = reach(e.node, 1);
        moveTo(e.node, 0.4, 350);
        refresh();
        quiet(function () {
          var u = new URL(location.href);
          u.searchParams.set("focus", e.node);
          u.searchParams.set("depth", "1");
          history.replaceState(history.state, "", u.href);
        });
        emit("skav:graph:focus-changed", { slug: e.node, depth: 1 });
      });
      renderer.on("doubleClickNode", function (e) {
        if (e.event && typeof e.event.preventSigmaDefault === "function") e.event.preventSigmaDefault();
        openPage(e.node, false);
      });
      if (typeof MutationObserver === "function") {
        new MutationObserver(function () { applyMode(); }).observe(widget, { attributes: true, attributeFilter: ["data-mode"] });
        new MutationObserver(function () { palette = readPalette(); refresh(); })
          .observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme", "class"] });
      }
      quiet(function () {
        var mq = window.matchMedia("(prefers-color-scheme: dark)");
        var onScheme = function () { palette = readPalette(); refresh(); };
        if (mq.addEventListener) mq.addEventListener("change", onScheme); else mq.addListener(onScheme);
      });
      window.addEventListener("skav:after-navigate", function (e) {
        var d = (e && e.detail) || {};
        var rootEl = d.contentRoot || document.querySelector("[data-skav-volatile]") || document.body;
        activeSlug = d.slug != null && d.slug !== "" ? String(d.slug) : (rootEl && rootEl.getAttribute && rootEl.getAttribute("data-slug")) || "";
        var path = location.pathname + location.search + location.hash;
        var next = isGraphPath(path) || location.pathname === "/" ? "vault" : "local";
        if (next !== mode()) setMode(next); else applyMode();
      });
    }

    function publish() {
      window.__skavGraph = {
        getRenderer: function () { return renderer; },
        getGraph: function () { return graph; },
        setMode: setMode,
        getMode: mode,
        refreshPalette: function () { palette = readPalette(); refresh(); },
        folderLegend: legend,
        folderColour: folderColour,
        topFolder: topFolder,
        setFilter: function (patch) {
          patch = patch || {};
          if ("search" in patch) filter.search = String(patch.search == null ? "" : patch.search).toLowerCase().trim();
          if ("minDegree" in patch) { var n = Number(patch.minDegree); filter.minDegree = isFinite(n) && n > 0 ? n : 0; }
          refresh();
        },
        getFilter: function () { return { search: filter.search, minDegree: filter.minDegree }; },
        setFocus: function (patch) {
          patch = patch || {};
          var was = focus.slug, wasDepth = focus.depth;
          if ("slug" in patch) focus.slug = String(patch.slug == null ? "" : patch.slug);
          if ("depth" in patch) { var d = Math.floor(Number(patch.depth)); focus.depth = isFinite(d) && d > 0 ? d : 0; }
          focus.reachable = focus.slug ? reach(focus.slug, focus.depth) : null;
          // The page asks again on every load and navigation; a large graph
          // is not drawn again for a focus it already shows.
          if (focus.slug !== was || focus.depth !== wasDepth) refresh();
          if (focus.slug && graph.hasNode(focus.slug)) moveTo(focus.slug, 0.4, 400);
          else if (!focus.slug && was) fit(300);
        },
        getFocus: function () { return { slug: focus.slug, depth: focus.depth }; },
        maxDegree: function () {
          var m = 0;
          if (graph) graph.forEachNode(function (k, a) { m = Math.max(m, num(a.outlink_count) + num(a.backlink_count)); });
          return m;
        },
        setLabels: function (on) {
          labelsOn = !!on;
          if (renderer) guard(function () { renderer.setSetting("renderLabels", labelsOn); });
          refresh();
        },
        getLabels: function () { return labelsOn; },
      };
    }

    function start() {
      graphData(graphUrl).then(function (data) {
        if (!data) return;
        var G = window.graphology;
        var Ctor = G && (G.DirectedGraph || G.Graph);
        var g = guard(function () { var x = new Ctor(); x.import(data); return x; });
        if (!g) return;
        // A graph index laid out ahead of time is drawn as it comes.
        var placed = seedPositions(g);
        graph = g;
        quiet(function () { performance.mark("skav:graph:render:start"); });
        var show = function () {
          watchSize();
          mount();
        };
        if (placed) show();
        else layout(show);
      }, report);
    }

    var tries = 0;
    function whenLibraries() {
      if (window.graphology && window.Sigma) { start(); return; }
      if (++tries > 200) { report(new Error("the drawing libraries did not load")); return; }
      setTimeout(whenLibraries, 60);
    }
    if (document.readyState === "complete") whenLibraries();
    else window.addEventListener("load", whenLibraries);
  };

  // A theme whose pages do not load the layout's script (docs, minimal)
  // gets its graph loader from it, so a graph on the page still draws.
  if (!window.__skavEnsureGraph && document.getElementById("skav-graph")) {
    var cfg = window.__skavGraphConfig || {};
    var root = typeof cfg.root === "string" ? cfg.root : "/";
    var loader = document.createElement("script");
    loader.src = root + "_static/layout.js";
    loader.setAttribute("data-root", root);
    document.head.appendChild(loader);
  }
})();
