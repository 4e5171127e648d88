(function () {
  // Goes on to data-href after data-after-ms milliseconds (the recovery
  // page's way on to registering a passkey).
  var script = document.currentScript;
  var href = script && script.getAttribute("data-href");
  if (!href) return;
  var after = parseInt(script.getAttribute("data-after-ms") || "0", 10) || 0;
  setTimeout(function () { window.location.href = href; }, after);
})();
