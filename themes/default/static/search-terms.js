// The words of a search query as the site's index holds them (the
// analyzer of `skav search`): runs of letters and digits, lower-cased,
// text written without spaces cut into words by the browser's word
// segmenter. Shared by every theme's search palette.
(function () {
  var UNSPACED = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\p{Script=Thai}\p{Script=Lao}\p{Script=Khmer}\p{Script=Myanmar}]/u;
  var segmenter = typeof Intl !== "undefined" && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: "word" }) : null;
  var encoder = new TextEncoder();
  window.skavSearchTerms = function (q) {
    var out = [];
    String(q).split(/[^\p{Alphabetic}\p{N}]+/u).forEach(function (run) {
      if (!run) return;
      if (!segmenter || !UNSPACED.test(run)) { out.push(run.toLowerCase()); return; }
      for (const s of segmenter.segment(run)) if (s.segment.trim()) out.push(s.segment.toLowerCase());
    });
    return out.filter(function (t) { return encoder.encode(t).length < 40; });
  };
})();
