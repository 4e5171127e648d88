(function () {
  // The access-denied page's Request Access button: asks for read access to
  // the page its data-page names and says how the request went.
  var btn = document.getElementById("ar-btn");
  var status = document.getElementById("ar-status");
  if (!btn || !status) return;
  var tones = ["text-warning", "text-success", "text-error"];
  function say(tone, text) {
    tones.forEach(function (t) { status.classList.remove(t); });
    status.classList.add(tone);
    status.textContent = text;
  }
  function again() { btn.disabled = false; btn.textContent = "Request Access"; }
  btn.addEventListener("click", function () {
    btn.disabled = true;
    btn.textContent = "Requesting...";
    var m = document.cookie.match(/(?:^|;\s*)skav_csrf=([^;]*)/);
    var token = m ? decodeURIComponent(m[1]) : "";
    fetch("/api/access-request", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": token },
      body: JSON.stringify({ page: btn.getAttribute("data-page") || "" })
    }).then(function (r) { return r.json().then(function (j) { return { ok: r.ok, j: j }; }); })
      .then(function (res) {
        if (res.j && res.j.data && res.j.data.status === "already_pending") {
          say("text-warning", "Request already pending.");
        } else if (res.ok && res.j && res.j.ok) {
          say("text-success", "Request sent! An admin will review it.");
        } else {
          say("text-error", "Failed to send request."); again();
        }
      }, function () {
        say("text-error", "Network error."); again();
      });
  });
})();
