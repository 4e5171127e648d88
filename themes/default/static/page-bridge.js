// The transclusion bridge of a page view: each transclusion card gets a
// colour, the wikilinks to it are underlined in that colour, and hovering
// a link (or a card) highlights the pair and, on wide screens, draws a
// connector between them.
(function () {
  "use strict";
  var PALETTE = ["#f472b6", "#60a5fa", "#34d399", "#fbbf24", "#a78bfa", "#fb923c", "#2dd4bf", "#f87171"];
  var SVG = "http://www.w3.org/2000/svg";

  var cards = document.querySelectorAll(".transclusion-card[data-target-href]");
  var byTarget = {};
  var colours = {};
  for (var i = 0; i < cards.length; i++) {
    var target = cards[i].getAttribute("data-target-href");
    byTarget[target] = cards[i];
    colours[target] = PALETTE[i % PALETTE.length];
  }
  // A link to a place on a page belongs to that page's card.
  function pageOf(link) {
    var href = link.getAttribute("href");
    return href === null ? null : href.split("#")[0];
  }
  function cardOf(link) {
    var href = pageOf(link);
    return href !== null && Object.prototype.hasOwnProperty.call(byTarget, href) ? byTarget[href] : null;
  }
  function colourOf(link) {
    var href = pageOf(link);
    return href !== null && Object.prototype.hasOwnProperty.call(colours, href) ? colours[href] : "#888";
  }

  var links = document.querySelectorAll("a.wikilink");
  for (var k = 0; k < links.length; k++) {
    if (!links[k].classList.contains("wikilink-dead") && cardOf(links[k])) links[k].style.textDecorationColor = colourOf(links[k]);
  }

  var old = document.querySelectorAll("svg[data-skav-bridge]");
  for (var o = 0; o < old.length; o++) old[o].parentNode.removeChild(old[o]);
  var overlay = document.createElementNS(SVG, "svg");
  overlay.setAttribute("data-skav-bridge", "");
  overlay.setAttribute("aria-hidden", "true");
  overlay.style.cssText = "position:fixed;inset:0;width:100vw;height:100vh;pointer-events:none;z-index:40";
  document.body.appendChild(overlay);
  function onLeave() {
    if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
    window.removeEventListener("skav:before-navigate", onLeave);
  }
  window.addEventListener("skav:before-navigate", onLeave);

  function clear() {
    var on = document.querySelectorAll(".tc-active, .wl-active");
    for (var i = 0; i < on.length; i++) on[i].classList.remove("tc-active", "wl-active");
    while (overlay.firstChild) overlay.removeChild(overlay.firstChild);
  }

  function draw(link, card) {
    if (!window.matchMedia || !window.matchMedia("(min-width: 1280px)").matches) return;
    var a = link.getBoundingClientRect(), c = card.getBoundingClientRect();
    var x1 = a.right + 4, y1 = a.top + a.height / 2, x2 = c.left - 2, y2 = c.top + 16, mx = (x1 + x2) / 2;
    var colour = colourOf(link);
    var path = document.createElementNS(SVG, "path");
    path.setAttribute("d", "M" + x1 + "," + y1 + " C" + mx + "," + y1 + " " + mx + "," + y2 + " " + x2 + "," + y2);
    path.setAttribute("stroke", colour);
    path.setAttribute("stroke-width", "2");
    path.setAttribute("fill", "none");
    path.setAttribute("opacity", "0.6");
    overlay.appendChild(path);
    [[x1, y1], [x2, y2]].forEach(function (p) {
      var dot = document.createElementNS(SVG, "circle");
      dot.setAttribute("cx", String(p[0]));
      dot.setAttribute("cy", String(p[1]));
      dot.setAttribute("r", "3");
      dot.setAttribute("fill", colour);
      dot.setAttribute("opacity", "0.6");
      overlay.appendChild(dot);
    });
  }

  Array.prototype.forEach.call(links, function (link) {
    var card = cardOf(link);
    if (!card) return;
    link.addEventListener("mouseenter", function () { card.classList.add("tc-active"); draw(link, card); });
    link.addEventListener("mouseleave", clear);
  });
  Array.prototype.forEach.call(cards, function (card) {
    var target = card.getAttribute("data-target-href");
    card.addEventListener("mouseenter", function () {
      card.classList.add("tc-active");
      Array.prototype.forEach.call(links, function (l) { if (pageOf(l) === target) l.classList.add("wl-active"); });
    });
    card.addEventListener("mouseleave", clear);
  });
})();
