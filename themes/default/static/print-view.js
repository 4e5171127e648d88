// The print view's script: each section's Fountain source drawn by the
// Fountain theme's parser, then the browser's print dialog.
(function () {
  var months = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
  var d = new Date();
  var today = months[d.getMonth()] + " " + d.getDate() + ", " + d.getFullYear();
  document.querySelectorAll(".print-section").forEach(function (section) {
    var source = section.querySelector('script[type="text/fountain"]');
    var out = section.querySelector(".fountain-out");
    if (!source || !out || !window.fountain) return;
    // A wikilink is printed as its text: Fountain would read it as a note
    // and leave it out.
    var text = source.textContent.replace(/\[\[([\s\S]+?)\]\]/g, function (m, inner) {
      var bar = inner.indexOf("|");
      return (bar >= 0 ? inner.slice(bar + 1) : inner).trim();
    });
    var parsed = window.fountain.parse(text);
    var html = "";
    if (parsed.title_page) html += '<div class="title-page">' + parsed.title_page + '<p class="draft-date">' + today + "</p></div>";
    html += parsed.script;
    out.innerHTML = html;
  });
  setTimeout(function () { window.print(); }, 600);
})();
