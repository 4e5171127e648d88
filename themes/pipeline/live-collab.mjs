// The editor's side of live editing: the server sequences each page's
// batches by version, and the editor rebases what it has not had confirmed
// over what others did (the @codemirror/collab model).
//
// The wire counts positions in Unicode scalar values, the editor in UTF-16
// code units; a batch's splices apply one after another. One op is in
// flight at a time: it comes back with our client_id when accepted, and a
// batch of someone else's that takes the next version means ours was
// dropped as stale, so we send it again, rebased.
import { ChangeSet, EditorState, Text } from "@codemirror/state";
import { collab, getSyncedVersion, receiveUpdates, sendableUpdates } from "@codemirror/collab";
import { LiveDoc } from "./crdt.mjs";

// Scalar values in a UTF-16 string (a lone surrogate counts as one).
export function scalarsIn(s) {
  let n = 0;
  for (let i = 0; i < s.length; i++, n++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00) i++;
  }
  return n;
}

// The UTF-16 offset after `scalars` scalar values of `s` (at most its length).
export function utf16At(s, scalars) {
  let i = 0;
  for (; scalars > 0 && i < s.length; scalars--) {
    const c = s.charCodeAt(i);
    i += c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00 ? 2 : 1;
  }
  return i;
}

// A change of `doc` as splices applied one after another, in scalars.
export function changesToSplices(changes, doc) {
  const after = changes.apply(doc);
  const ops = [];
  changes.iterChanges((fromA, toA, fromB, _toB, inserted) => {
    ops.push({ action: "splice", pos: scalarsIn(after.sliceString(0, fromB)), del: scalarsIn(doc.sliceString(fromA, toA)),
               text: inserted.toString() });
  });
  return ops;
}

// Splices (and marks, which the editor leaves alone) applied to `doc`: the
// change they make and the text after them.
export function splicesToChanges(ops, doc) {
  let cur = doc, changes = ChangeSet.empty(doc.length);
  for (const op of ops) {
    if (op.action !== "splice") continue;
    const s = cur.toString();
    const from = utf16At(s, op.pos);
    const to = from + utf16At(s.slice(from), op.del);
    const step = ChangeSet.of({ from, to, insert: op.text }, cur.length);
    changes = changes.compose(step);
    cur = step.apply(cur);
  }
  return { changes, doc: cur };
}

// The text of a sync's document.
export function syncText(docBase64) {
  const bin = typeof atob === "function" ? Uint8Array.from(atob(docBase64), (c) => c.charCodeAt(0))
                                         : new Uint8Array(Buffer.from(docBase64, "base64"));
  return LiveDoc.fromFramed(bin).text();
}

export function newClientId() {
  const a = new Uint8Array(9);
  globalThis.crypto.getRandomValues(a);
  return "ed-" + Array.from(a, (b) => b.toString(16).padStart(2, "0")).join("");
}

// The difference of two texts as one change: common prefix and suffix kept.
function difference(from, to) {
  const a = from.toString(), b = to.toString();
  let pre = 0;
  while (pre < a.length && pre < b.length && a.charCodeAt(pre) === b.charCodeAt(pre)) pre++;
  let suf = 0;
  while (suf < a.length - pre && suf < b.length - pre && a.charCodeAt(a.length - 1 - suf) === b.charCodeAt(b.length - 1 - suf)) suf++;
  if (pre === a.length && pre === b.length) return ChangeSet.empty(a.length);
  return ChangeSet.of({ from: pre, to: a.length - suf, insert: b.slice(pre, b.length - suf) }, a.length);
}

// One editor's session with the server. `host` holds the editor state:
//   host.state            the current EditorState
//   host.dispatch(tr)     applies a transaction
//   host.reset(state)     replaces the state (a new sync)
// `extensions(version)` gives the state's other extensions, for a new state.
//
// The unconfirmed updates go out composed into one op, at most one op in
// flight and one every `interval` ms, which keeps a fast typist under the
// server's rate limit. An op is named by the version it is based on; a
// second op on the same base is dropped by the server as stale, so sending
// again is always safe.
export class CollabClient {
  constructor({ host, clientID = newClientId(), extensions = () => [], interval = 15, now = () => Date.now() }) {
    this.host = host;
    this.clientID = clientID;
    this.extensions = extensions;
    this.interval = interval;
    this.now = now;
    this.serverDoc = null;    // the text at the server's version
    this.version = 0;         // the server's version we are synced to
    this.inflight = null;     // the base version of the op in flight
    this.sent = new Map();    // base version -> {count, changes} of the ops sent on it
    this.socket = null;
    this.awaitingSync = false;
    this.lastPush = -Infinity;
    this.timer = null;
  }

  collabExtension(version) { return collab({ startVersion: version, clientID: this.clientID }); }

  // A new socket: nothing is sent on it before its sync.
  attach(socket) { this.socket = socket; this.awaitingSync = true; }
  detach(socket) { if (this.socket === socket) this.socket = null; }

  // The transaction that confirms `count` of our unconfirmed updates.
  confirm(state, count) {
    const own = sendableUpdates(state).slice(0, count).map((u) => ({ changes: u.changes, clientID: this.clientID }));
    return receiveUpdates(state, own);
  }

  // A sync: the first one makes the state; a later one (after a reconnect)
  // rebases what was not confirmed over the difference, so nothing typed
  // meanwhile is lost.
  onSync(msg) {
    const text = Text.of(syncText(msg.doc).split("\n"));
    const version = msg.version ?? 0;
    this.awaitingSync = false;
    if (this.serverDoc === null) {
      this.serverDoc = text;
      this.version = version;
      this.host.reset(EditorState.create({ doc: text, extensions: [this.extensions(version), this.collabExtension(version)] }));
      return;
    }
    let state = this.host.state;
    // The op in flight when the socket dropped may have been applied.
    const inflight = this.inflight !== null ? this.sent.get(this.inflight) : null;
    if (inflight && (msg.confirmed ?? 0) > this.inflight) {
      this.serverDoc = inflight.changes.apply(this.serverDoc);
      state = this.confirm(state, inflight.count).state;
    }
    this.inflight = null;
    this.sent.clear();
    const delta = difference(this.serverDoc, text);
    state = receiveUpdates(state, [{ changes: delta, clientID: "skav:server" }]).state;
    const pending = sendableUpdates(state);
    let next = EditorState.create({ doc: text, extensions: [this.extensions(version), this.collabExtension(version)] });
    for (const u of pending) next = next.update({ changes: u.changes }).state;
    next = next.update({ selection: { anchor: Math.min(state.selection.main.head, next.doc.length) } }).state;
    this.serverDoc = text;
    this.version = version;
    this.host.reset(next);
    this.push();
  }

  // A batch the server accepted: ours (a confirmation) or someone else's.
  // Returns false when it does not follow our version (the caller resyncs).
  onOp(msg) {
    if (msg.version !== this.version + 1) return false;
    const { changes, doc } = splicesToChanges(msg.ops, this.serverDoc);
    this.serverDoc = doc;
    this.version = msg.version;
    const mine = msg.client_id === this.clientID ? this.sent.get(msg.version - 1) : null;
    if (mine) {
      this.host.dispatch(this.confirm(this.host.state, mine.count));
    } else {
      this.host.dispatch(receiveUpdates(this.host.state, [{ changes, clientID: msg.client_id || "~" + msg.user_id }]));
    }
    // Every op sent on an older base is confirmed or dropped now.
    this.sent.clear();
    this.inflight = null;
    this.push();
    return true;
  }

  // A frame of ours the server refused (the rate limit): send again later.
  refused() {
    this.inflight = null;
    this.schedule(100);
  }

  schedule(ms) {
    if (this.timer) return;
    this.timer = setTimeout(() => { this.timer = null; this.push(); }, ms);
  }

  // Updates not yet confirmed by the server.
  pending() { return this.host.state ? sendableUpdates(this.host.state).length : 0; }

  // What a save sends: the text the server has confirmed of ours, with its
  // version (none before the first sync). What is unconfirmed goes out
  // first and is waited for, up to `waitMs`; whatever is still unconfirmed
  // then stays out of the save and follows by the socket, so that nothing
  // of ours reaches the server twice (once rebased, once in the save).
  async saveBase(waitMs = 5000) {
    for (let waited = 0; this.serverDoc !== null && this.pending() > 0 && waited < waitMs; waited += 25) {
      this.push();
      await new Promise((r) => setTimeout(r, 25));
    }
    if (this.serverDoc === null) return null;
    return { text: this.serverDoc.toString(), version: this.version, clientID: this.clientID };
  }

  // Sends what is unconfirmed as one op, when nothing is in flight.
  push() {
    if (!this.socket || this.awaitingSync || this.inflight !== null || this.serverDoc === null) return;
    const pending = sendableUpdates(this.host.state);
    if (!pending.length) return;
    const wait = this.lastPush + this.interval - this.now();
    if (wait > 0) return this.schedule(wait);
    let changes = pending[0].changes;
    for (const u of pending.slice(1)) changes = changes.compose(u.changes);
    const ops = changesToSplices(changes, this.serverDoc);
    this.inflight = this.version;
    this.sent.set(this.version, { count: pending.length, changes });
    this.lastPush = this.now();
    this.socket.send(JSON.stringify({ type: "op", ops, version: this.version, client_id: this.clientID }));
  }
}
