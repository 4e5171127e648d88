// Run inside the editor page served by ws_standin.mjs: drives the editor
// through connect, local and remote edits, presence, merges, a dropped
// connection and saves, and returns what it saw.
(async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (f, what) => {
    for (let i = 0; i < 300; i++) { const v = await f(); if (v) return v; await sleep(25); }
    throw new Error("never happened: " + what);
  };
  const log = async () => (await fetch("/_test/log")).json();
  const send = (msg) => fetch("/_test/send", {method: "POST", body: typeof msg === "string" ? msg : JSON.stringify(msg)});
  const received = async (type) => (await log()).received.filter((r) => r.msg.type === type).map((r) => r.msg);
  const applySeq = (text, ops) => ops.reduce((t, o) => t.slice(0, o.pos) + o.text + t.slice(o.pos + o.del), text);
  const out = {};
  try {
    await until(() => document.querySelector("#ws-status.connected"), "connected");
    const {EditorView} = await import("/_static/vendor/codemirror/codemirror.min.js");
    const view = EditorView.findFromDOM(document.querySelector(".cm-editor"));
    const text = () => view.state.doc.toString();
    // Read-only until the server's document is in.
    await until(() => !view.state.readOnly, "editable after the sync");
    out.initial = text();
    await until(async () => (await received("presence")).length >= 1, "presence on open");

    // One typed character: one op with one splice, then presence.
    const before = (await log()).received.length;
    view.dispatch({changes: {from: 0, insert: "X"}, selection: {anchor: 1}, userEvent: "input.type"});
    await until(async () => (await log()).received.length >= before + 2, "op and presence");
    out.typed = (await log()).received.slice(before).map((r) => r.msg)
      .map((m) => (typeof m.client_id === "string" && m.client_id.startsWith("ed-") ? {...m, client_id: "<id>"} : m));

    // A change of two ranges arrives as splices applied one after another.
    const old = text();
    view.dispatch({changes: [{from: 2, to: 4, insert: "ABC"}, {from: 6, to: 7, insert: ""}, {from: 8, insert: "Z"}]});
    await until(async () => (await received("op")).length >= 2, "second op");
    const batch = (await received("op"))[1].ops;
    out.batchLength = batch.length;
    out.batchReplays = applySeq(old, batch) === text();

    // Remote splices apply in order and are not sent back.
    const opsBefore = (await received("op")).length;
    const remoteOld = text();
    const remote = [{action: "splice", pos: 0, del: 1, text: "Y"}, {action: "splice", pos: 1, del: 0, text: "!"},
                    {action: "mark", name: "bold", value: true, start: 0, end: 1}];
    await send({type: "op", ops: remote, user_id: "peer"});
    await until(() => text() !== remoteOld, "remote op");
    out.remoteApplied = text() === applySeq(remoteOld, remote.slice(0, 2));
    await send("this is not json");
    await send({type: "sync", doc: "AAAA"});
    await sleep(100);
    out.echoed = (await received("op")).length - opsBefore;

    // A peer's presence: a caret clamped to the end, the name as text.
    await send({type: "presence", user_id: "peer", cursor: {index: 0, head: 99999}, name: "<b onclick=__skav_trap(1)>Bob</b>"});
    await until(() => document.querySelector(".skav-remote-caret"), "remote caret");
    const bar = document.getElementById("presence-bar");
    out.chip = bar.textContent;
    out.chipElements = bar.querySelectorAll("b").length;
    out.caretName = document.querySelector(".skav-remote-name").textContent;
    out.selectionMarks = document.querySelectorAll(".skav-remote-selection").length > 0;

    // Merge notices: the review button only above 500 changed characters.
    await send({type: "external_merge", slug: "notes/idea", doc: "", changed_ranges: [{start: 0, end: 500}]});
    await send({type: "external_merge", slug: "notes/idea", doc: "", source: {name: "<i>bot</i>", id: "agent:x", is_agent: true},
                summary: "<img src=x onerror=__skav_trap(2)>", changed_ranges: [{start: 0, end: 1}, {start: 1, end: 501}]});
    await until(() => document.querySelectorAll(".skav-merge-notice").length === 2, "two notices");
    out.notices = Array.from(document.querySelectorAll(".skav-merge-notice")).map((n) => ({
      text: n.querySelector("span").textContent, bold: n.querySelector("strong").textContent,
      review: Array.from(n.querySelectorAll("button")).some((b) => b.textContent === "Review changes")}));

    // A dropped connection empties the peers and comes back with a fresh ticket.
    const labels = [];
    const badge = document.getElementById("ws-status");
    new MutationObserver(() => labels.push(badge.className.replace("editor-status-badge", "").trim() + " " + badge.textContent))
      .observe(badge, {subtree: true, childList: true, characterData: true, attributes: true});
    await fetch("/_test/drop", {method: "POST"});
    await until(() => document.querySelector("#ws-status.disconnected"), "disconnected");
    out.peersAfterDrop = bar.children.length + document.querySelectorAll(".skav-remote-caret").length;
    await until(() => document.querySelector("#ws-status.connected"), "connected again");
    out.reconnectSeen = labels.includes("connecting reconnecting…");
    const afterDrop = await log();
    out.tickets = afterDrop.tickets;
    const opsNow = (await received("op")).length;
    view.dispatch({changes: {from: text().length, insert: "."}});
    await until(async () => (await received("op")).length > opsNow, "op after reconnect");

    // Save through the button and through Mod-S, which types nothing.
    await window.saveDoc();
    const typedBefore = text();
    view.contentDOM.dispatchEvent(new KeyboardEvent("keydown", {key: "s", code: "KeyS", ctrlKey: true, bubbles: true, cancelable: true}));
    await until(async () => (await log()).saves.length >= 2, "second save");
    out.saves = (await log()).saves;
    out.textAfterSave = text() === typedBefore;
    out.final = text();

    // Delete is enabled only by the slug, white space around it allowed.
    window.showDeleteDialog();
    const input = document.getElementById("delete-confirm-input"), del = document.getElementById("delete-confirm-btn");
    const enabledFor = (v) => { input.value = v; input.dispatchEvent(new Event("input")); return !del.disabled; };
    out.deleteEnabled = [enabledFor("Idea"), enabledFor("notes/idea  "), enabledFor("notes/idea")];
  } catch (e) {
    out.error = String(e && e.stack ? e.stack : e);
  }
  return out;
})()
