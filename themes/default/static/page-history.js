// The commit log of a page's history page: the commits the page hands
// over in `skavPageHistory` (its root path, its slug, and the commit list
// as JSON text), each with its diff on click and a restore button. A built
// site's page has no diff panel (no server answers for diffs): the list
// alone is drawn.
(function () {
  var page = window.skavPageHistory || {};
  var root = String(page.root || ""), slug = String(page.slug || "");
  var commits = [];
  try { commits = JSON.parse(page.commits); } catch (e) { commits = []; }
  if (!Array.isArray(commits)) commits = [];
  var list = document.getElementById("history-list");
  var panel = document.getElementById("diff-panel");
  var title = document.getElementById("diff-title");
  var content = document.getElementById("diff-content");
  var restore = document.getElementById("restore-btn");
  var current = null;
  function esc(s) { return String(s == null ? "" : s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;"); }
  function csrf() { var m = document.cookie.match(/(?:^|;\s*)skav_csrf=([^;]*)/); return m ? m[1] : ""; }
  function ago(ts) {
    var d = Math.floor(Date.now() / 1000) - ts;
    if (d < 60) return "just now";
    if (d < 3600) return Math.floor(d / 60) + " min ago";
    if (d < 86400) return Math.floor(d / 3600) + "h ago";
    if (d < 2592000) return Math.floor(d / 86400) + "d ago";
    return new Date(ts * 1000).toLocaleDateString(undefined, {year: "numeric", month: "short", day: "numeric"});
  }
  function render() {
    if (!commits.length) {
      list.innerHTML = '<div class="history-empty"><span aria-hidden="true">🕒</span><p>No git history available for this page.</p><p>History is recorded when pages are saved with git enabled.</p></div>';
      return;
    }
    list.innerHTML = commits.map(function (c, i) {
      return '<div class="history-entry' + (i === 0 && panel ? ' he-active' : '') + '" data-commit="' + esc(c.full_oid).replace(/"/g, "&quot;") + '">' +
        '<div class="he-meta"><span class="badge font-mono">' + esc(c.commit_id) + '</span> <b>' + esc(c.author) + '</b> ' +
        '<span title="' + esc(new Date(c.timestamp * 1000).toLocaleString()).replace(/"/g, "&quot;") + '">' + esc(ago(c.timestamp)) + '</span>' +
        (i === 0 ? ' <span class="badge">latest</span>' : '') + '</div><div class="he-summary">' + esc(c.summary) + '</div></div>';
    }).join("");
    if (!panel) return;
    list.querySelectorAll(".history-entry").forEach(function (el) {
      el.addEventListener("click", function () { showDiff(el.getAttribute("data-commit")); });
    });
  }
  function find(oid) { for (var i = 0; i < commits.length; i++) if (commits[i].full_oid === oid) return commits[i]; return null; }
  function showDiff(oid) {
    current = oid;
    list.querySelectorAll(".history-entry").forEach(function (el) { el.classList.toggle("he-active", el.getAttribute("data-commit") === oid); });
    var c = find(oid);
    title.textContent = "Diff: " + (c ? c.commit_id : String(oid).slice(0, 7));
    restore.hidden = commits.length > 0 && commits[0].full_oid === oid;
    content.textContent = "Loading diff...";
    panel.hidden = false;
    fetch(root + "api/history/file-diff?commit=" + encodeURIComponent(oid) + "&slug=" + encodeURIComponent(slug), {headers: {"X-CSRF-Token": csrf()}})
      .then(function (r) { return r.json(); })
      .then(function (data) {
        if (!data || typeof data.diff !== "string" || !data.diff) { content.innerHTML = '<span style="opacity:.6">No diff available (initial commit or binary file).</span>'; return; }
        content.innerHTML = data.diff.split("\n").map(function (line) {
          var cls = line.charAt(0) === "+" ? "diff-line-add" : line.charAt(0) === "-" ? "diff-line-del" : "diff-line-ctx";
          return '<div class="' + cls + '">' + esc(line) + '</div>';
        }).join("");
      })
      .catch(function (e) { content.textContent = "Error loading diff: " + e; });
  }
  window.closeDiff = function () {
    panel.hidden = true;
    current = null;
    list.querySelectorAll(".history-entry").forEach(function (el) { el.classList.remove("he-active"); });
  };
  window.restoreCommit = function () {
    if (!current) return;
    var c = find(current);
    var label = c ? c.commit_id + " (" + c.summary + ")" : String(current).slice(0, 7);
    if (!confirm("Restore page to version " + label + "?\n\nThis will overwrite the current content and create a new commit.")) return;
    function reset() { restore.disabled = false; restore.textContent = "Restore this version"; }
    restore.disabled = true;
    restore.textContent = "Restoring...";
    fetch(root + "api/history/restore", {method: "POST", headers: {"Content-Type": "application/json", "X-CSRF-Token": csrf()}, body: JSON.stringify({commit: current, slug: slug})})
      .then(function (r) { return r.json(); })
      .then(function (data) { if (data && data.ok) location.reload(); else { alert("Restore failed: " + ((data && data.error && (data.error.message || data.error)) || "unknown error")); reset(); } })
      .catch(function (e) { alert("Restore failed: " + e); reset(); });
  };
  render();
  if (panel && commits.length) showDiff(commits[0].full_oid);
})();
