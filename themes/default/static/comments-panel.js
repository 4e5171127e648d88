// The comments of the page under `serve --collab`: listed from the comment
// API, added through it. The panel stays hidden where the API answers no
// list: a server without collaborators, or a reader it refuses.
(function () {
  "use strict";
  function mount() {
    var panel = document.getElementById("skav-comments");
    if (!panel || panel.dataset.mounted) return;
    panel.dataset.mounted = "1";
    var slug = panel.getAttribute("data-slug") || "";
    var url = "/api/comments/" + slug.split("/").map(encodeURIComponent).join("/");
    var list = panel.querySelector(".skav-comments-list");
    var form = panel.querySelector("form");
    var text = panel.querySelector("textarea");
    var said = panel.querySelector(".skav-comments-status");
    function csrf() {
      var m = document.cookie.match(/(?:^|;\s*)skav_csrf=([^;]*)/);
      return m ? decodeURIComponent(m[1]) : "";
    }
    function show(comments) {
      list.textContent = "";
      comments.forEach(function (c) {
        if (!c || typeof c !== "object") return;
        var li = document.createElement("li");
        li.className = "skav-comment";
        var who = document.createElement("span");
        who.className = "skav-comment-user";
        who.textContent = String(c.user || "");
        var when = document.createElement("time");
        when.className = "skav-comment-at";
        when.setAttribute("datetime", String(c.at || ""));
        when.textContent = String(c.at || "").replace("T", " ").replace("Z", "");
        var body = document.createElement("p");
        body.className = "skav-comment-text";
        body.textContent = String(c.text || "");
        li.appendChild(who);
        li.appendChild(document.createTextNode(" "));
        li.appendChild(when);
        li.appendChild(body);
        list.appendChild(li);
      });
      if (!list.children.length) {
        var none = document.createElement("li");
        none.className = "skav-comments-none";
        none.textContent = "No comments yet.";
        list.appendChild(none);
      }
    }
    function load() {
      return fetch(url, { credentials: "same-origin" })
        .then(function (r) { return r.ok ? r.json() : null; })
        .then(function (body) {
          var data = body && body.data;
          if (!data || !Array.isArray(data.comments)) return;
          show(data.comments);
          panel.hidden = false;
        })
        .catch(function () { /* no panel */ });
    }
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      var value = text.value.trim();
      if (!value) return;
      said.textContent = "";
      fetch(url, {
        method: "POST", credentials: "same-origin",
        headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf() },
        body: JSON.stringify({ text: value }),
      })
        .then(function (r) { return r.json().then(function (b) { return { ok: r.ok, body: b }; }); })
        .then(function (r) {
          if (!r.ok) {
            said.textContent = (r.body && r.body.error && r.body.error.message) || "The comment was not saved.";
            return;
          }
          text.value = "";
          return load();
        })
        .catch(function () { said.textContent = "The comment was not saved."; });
    });
    // Only a signed-in collaborator holds the anti-forgery cookie; without
    // one the server keeps no comments to show.
    if (csrf()) load();
  }
  mount();
  window.addEventListener("skav:after-navigate", mount);
})();
