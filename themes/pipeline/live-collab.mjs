// The editor's side of live editing: the server sequences each page's
// batches by version, and the editor rebases what it has not had confirmed
// over what others did.
//
// The wire counts positions in Unicode scalar values, the editor in UTF-16
// code units; a batch's splices apply one after another. One op is in
// flight at a time: it comes back with our client_id when accepted, and a
// batch of someone else's that takes the next version means ours was
// dropped as stale, so we send it again, rebased.
//
// Where our unconfirmed text and someone else's batch insert at one place,
// ours stays right after the character it was typed after and theirs
// follows it. That is the place the server's text tree gives a character
// typed after another, and it keeps each person's run whole: the next
// letter of a run is typed after the run's last one, which no one else's
// insert can come between.
import { Annotation, ChangeSet, EditorState, StateField, Text, Transaction } from "@codemirror/state";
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
// Only for a reconnect to a server that no longer holds the batches we
// missed.
function difference(from, to) {
  const a = from.toString(), b = to.toString();
  let pre = 0;
  while (pre < a.length && pre < b.length && a.charCodeAt(pre) === b.charCodeAt(pre)) pre++;
  let suf = 0;
  while (suf < a.length - pre && suf < b.length - pre && a.charCodeAt(a.length - 1 - suf) === b.charCodeAt(b.length - 1 - suf)) suf++;
  if (pre === a.length && pre === b.length) return ChangeSet.empty(a.length);
  return ChangeSet.of({ from: pre, to: a.length - suf, insert: b.slice(pre, b.length - suf) }, a.length);
}

// What the editor has not had confirmed: its changes in order, the first
// a change of the server's text. A transaction annotated with
// `setUnconfirmed` replaces the list; any other change joins its end.
const setUnconfirmed = Annotation.define();
const unconfirmedField = StateField.define({
  create: () => [],
  update(value, tr) {
    const set = tr.annotation(setUnconfirmed);
    if (set) return set;
    return tr.docChanged ? [...value, tr.changes] : value;
  },
});

function composeAll(list, length) {
  let c = ChangeSet.empty(length);
  for (const u of list) c = c.compose(u);
  return c;
}

// A change of the server's text from a remote batch, and what is
// unconfirmed over it: ours first where both insert at one place.
export function rebase(unconfirmed, remote) {
  return { unconfirmed: unconfirmed.map(remote, true), remote: remote.map(unconfirmed) };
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
//
// After a reconnect the socket's URL names the version we last saw
// (`query()`); a server that still holds the batches since then sends them
// after its sync (which says so in `since`), and what we typed meanwhile
// is rebased over exactly those and sent on, landing where it was typed.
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
    this.inflightFrame = null; // and the frame that carried it
    this.sentCount = 0;       // how many of the unconfirmed changes it holds
    this.catchUpTo = 0;       // after a reconnect: the version the missed batches reach
    this.socket = null;
    this.awaitingSync = false;
    this.lastPush = -Infinity;
    this.timer = null;
    this.resendTimer = null;
  }

  collabExtension(_version) { return unconfirmedField; }

  // The query a new socket's URL adds: the version we have, once we have one.
  query() { return this.serverDoc === null ? "" : "&since=" + this.version; }

  // A new socket: nothing is sent on it before its sync.
  attach(socket) { this.socket = socket; this.awaitingSync = true; }
  detach(socket) { if (this.socket === socket) this.socket = null; }

  unconfirmed(state = this.host.state) { return state.field(unconfirmedField); }

  // The op in flight goes back among what is to be sent.
  takeBack() { this.inflight = null; this.inflightFrame = null; this.sentCount = 0; }

  newState(text, version) {
    return EditorState.create({ doc: text, extensions: [this.extensions(version), this.collabExtension(version)] });
  }

  // A sync: the first one makes the state. A later one (after a reconnect)
  // is followed by the batches we missed when its `since` is our version;
  // otherwise what is unconfirmed is rebased over the difference of the
  // texts, so that nothing typed meanwhile is lost.
  onSync(msg) {
    const text = Text.of(syncText(msg.doc).split("\n"));
    const version = msg.version ?? 0;
    this.awaitingSync = false;
    if (this.serverDoc === null) {
      this.serverDoc = text;
      this.version = version;
      this.host.reset(this.newState(text, version));
      return;
    }
    // The op in flight when the socket dropped may have been applied.
    const applied = this.inflight !== null && (msg.confirmed ?? 0) > this.inflight;
    if (msg.since === this.version && version >= this.version) {
      // Its batch comes with the others, confirming it; else it goes again.
      if (!applied) this.takeBack();
      this.catchUpTo = version;
      this.push();
      return;
    }
    const state = this.host.state;
    let list = this.unconfirmed(state);
    if (applied) {
      this.serverDoc = composeAll(list.slice(0, this.sentCount), this.serverDoc.length).apply(this.serverDoc);
      list = list.slice(this.sentCount);
    }
    const unconfirmed = composeAll(list, this.serverDoc.length);
    this.takeBack();
    this.catchUpTo = 0;
    const { unconfirmed: pending } = rebase(unconfirmed, difference(this.serverDoc, text));
    let next = this.newState(text, version).update({ changes: pending }).state;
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
    const list = this.unconfirmed();
    const mine = msg.client_id === this.clientID && this.inflight === msg.version - 1;
    if (mine) {
      this.host.dispatch(this.host.state.update({
        annotations: [setUnconfirmed.of(list.slice(this.sentCount)), Transaction.addToHistory.of(false)],
      }));
    } else {
      // Ours, if one was in flight, was dropped as stale: all of it goes
      // again, rebased.
      const r = rebase(composeAll(list, this.serverDoc.length), changes);
      this.host.dispatch(this.host.state.update({
        changes: r.remote,
        annotations: [setUnconfirmed.of(r.unconfirmed.empty ? [] : [r.unconfirmed]), Transaction.remote.of(true),
                      Transaction.addToHistory.of(false)],
      }));
    }
    this.serverDoc = doc;
    this.version = msg.version;
    this.takeBack();
    this.push();
    return true;
  }

  // A frame of ours the server refused (the rate limit). The refusal does
  // not say which frame: it may be a presence frame's, or one sent before
  // the limit's window turned, while the op in flight went through. So
  // that op is sent again later exactly as it was, on the same base: if it
  // was applied, the server drops the copy as stale and the confirmation
  // on its way still covers what it held.
  refused() {
    if (this.inflight === null) return this.schedule(100);
    if (this.resendTimer) return;
    const frame = this.inflightFrame;
    this.resendTimer = setTimeout(() => {
      this.resendTimer = null;
      if (this.inflightFrame === frame && this.socket && !this.awaitingSync) this.socket.send(frame);
    }, 100);
  }

  schedule(ms) {
    if (this.timer) return;
    this.timer = setTimeout(() => { this.timer = null; this.push(); }, ms);
  }

  // Whether anything is unconfirmed (1) or not (0).
  pending() { return this.host.state && this.serverDoc !== null ? this.unconfirmed().length : 0; }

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
    if (this.version < this.catchUpTo) return;
    const list = this.unconfirmed();
    if (!list.length) return;
    const wait = this.lastPush + this.interval - this.now();
    if (wait > 0) return this.schedule(wait);
    const ops = changesToSplices(composeAll(list, this.serverDoc.length), this.serverDoc);
    this.inflight = this.version;
    this.sentCount = list.length;
    this.lastPush = this.now();
    this.inflightFrame = JSON.stringify({ type: "op", ops, version: this.version, client_id: this.clientID });
    this.socket.send(this.inflightFrame);
  }
}
