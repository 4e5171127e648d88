// The live document in the browser: the JavaScript twin of the server's
// text CRDT (src/crdt). It decodes, checks out, edits, merges and encodes
// the same framed blob, byte for byte as the server does.
//
// Every character an agent inserts or deletes takes the agent's next
// sequence number. Inserted characters form a tree: a character typed after
// a character L with no right child becomes L's right child, otherwise the
// left child of the character R after L; the text is the in-order walk,
// siblings ordered by agent name (UTF-8 bytes), then sequence. Positions
// count Unicode code points. Failures throw an Error with the server's text.

const ROOT = 0xffff;
const MAX_AGENTS = 65535;
const MAX_NAME = 255;
const MAX_SEQ = 0xffffffff;
const FORMAT = 1;
const CHUNK_TARGET = 64;
const CHUNK_MAX = 128;

const enc = new TextEncoder();

function utf8Bytes(s) {
  return enc.encode(s);
}

function compareBytes(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
}

// Code points of a string (lone surrogates refused: they have no UTF-8).
function codePoints(s) {
  const out = [];
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        out.push(((c - 0xd800) << 10) + (d - 0xdc00) + 0x10000);
        i++;
        continue;
      }
    }
    if (c >= 0xd800 && c <= 0xdfff) return null;
    out.push(c);
  }
  return out;
}

function pushUtf8(out, c) {
  if (c < 0x80) out.push(c);
  else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
  else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
}

// Decodes one well-formed UTF-8 sequence at i: [codePoint, length], or null.
function decodeUtf8(b, i, end) {
  const b0 = b[i];
  if (b0 < 0x80) return [b0, 1];
  let need, lo = 0x80, hi = 0xbf, cp;
  if (b0 >= 0xc2 && b0 <= 0xdf) (need = 1), (cp = b0 & 0x1f);
  else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    cp = b0 & 0x0f;
    if (b0 === 0xe0) lo = 0xa0;
    if (b0 === 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 === 0xf0) lo = 0x90;
    if (b0 === 0xf4) hi = 0x8f;
  } else return null;
  for (let k = 1; k <= need; k++) {
    if (i + k >= end) return null;
    const c = b[i + k];
    if (c < lo || c > hi) return null;
    lo = 0x80;
    hi = 0xbf;
    cp = (cp << 6) | (c & 0x3f);
  }
  return [cp, need + 1];
}

function validUtf8(b) {
  for (let i = 0; i < b.length;) {
    const d = decodeUtf8(b, i, b.length);
    if (!d) return false;
    i += d[1];
  }
  return true;
}

const utf8Decoder = new TextDecoder("utf-8", { fatal: true });

// Whether the bytes are all ASCII, decoded natively: any other character
// takes fewer UTF-16 units than its UTF-8 bytes.
function isAscii(b) {
  try {
    return utf8Decoder.decode(b).length === b.length;
  } catch {
    return false;
  }
}

class Chars {
  constructor(cap = 16) {
    this.a = new Uint32Array(cap);
    this.n = 0;
  }
  push(c) {
    if (this.n === this.a.length) {
      const b = new Uint32Array(this.a.length * 2);
      b.set(this.a);
      this.a = b;
    }
    this.a[this.n++] = c;
  }
  truncate(n) {
    if (n < this.n) this.n = n;
  }
  clone() {
    const c = new Chars(Math.max(16, this.n));
    c.a.set(this.a.subarray(0, this.n));
    c.n = this.n;
    return c;
  }
}

function putVarint(out, v) {
  while (v >= 0x80) {
    out.push((v % 128) | 0x80);
    v = Math.floor(v / 128);
  }
  out.push(v);
}
const zigzag = (d) => (d >= 0 ? 2 * d : -2 * d - 1);
const unzigzag = (z) => (z % 2 === 0 ? z / 2 : -(z + 1) / 2);

// A bounds-checked reader; the first failure throws.
class Bytes {
  constructor(b) {
    this.b = b;
    this.pos = 0;
  }
  left() {
    return this.b.length - this.pos;
  }
  byte() {
    if (this.pos >= this.b.length) throw new Error("truncated log");
    return this.b[this.pos++];
  }
  varint() {
    let v = 0, mul = 1;
    for (let i = 0; i < 5; i++) {
      const b = this.byte();
      v += (b & 0x7f) * mul;
      mul *= 128;
      if (!(b & 0x80)) {
        if (b === 0 && i > 0) throw new Error(`malformed number at byte ${this.pos - 1}`);
        return v;
      }
    }
    throw new Error(`malformed number at byte ${this.pos - 1}`);
  }
  count(each, what) {
    const n = this.varint();
    if (n > Math.floor(this.left() / each)) throw new Error(`${what} count ${n} exceeds the ${this.left()} bytes left`);
    return n;
  }
}


export class TextLog {
  constructor() {
    this.agents = []; // {name, bytes, entries: [{seq,len,refSeq,coff,refAgent,del,flag}], chars, count}
    this.ids = new Map();
    this.rightParents = []; // per agent, the seqs with a right child off their run
    this.chunks = []; // {pieces: [{seq,len,coff,agent,deleted}], visible}
    this.visible = 0;
    this.items = 0;
    this.curChunk = 0;
    this.curStart = 0;
    this.textCache = "";
    this.stale = false;
  }

  clone() {
    const t = new TextLog();
    t.agents = this.agents.map((A) => ({ name: A.name, bytes: A.bytes, entries: A.entries.map((e) => ({ ...e })), chars: A.chars.clone(), count: A.count }));
    t.ids = new Map(this.ids);
    t.rightParents = this.rightParents.map((x) => new Set(x));
    t.chunks = this.chunks.map((c) => ({ pieces: c.pieces.map((p) => ({ ...p })), visible: c.visible }));
    t.visible = this.visible;
    t.items = this.items;
    t.stale = true;
    return t;
  }

  agent(name) {
    const id = this.ids.get(name);
    if (id !== undefined) return id;
    const bytes = utf8Bytes(name);
    if (bytes.length === 0 || bytes.length > MAX_NAME) throw new Error(`agent name of ${bytes.length} bytes (1 to ${MAX_NAME} allowed)`);
    if (codePoints(name) === null) throw new Error("agent name is not valid UTF-8");
    if (this.agents.length >= MAX_AGENTS) throw new Error(`a log holds at most ${MAX_AGENTS} agents`);
    const n = this.agents.length;
    this.agents.push({ name, bytes, entries: [], chars: new Chars(), count: 0 });
    this.ids.set(name, n);
    return n;
  }

  length() {
    return this.visible;
  }

  text() {
    if (this.stale) {
      // UTF-8 into one buffer, decoded once.
      let buf = new Uint8Array(Math.max(16, this.visible * 4));
      let w = 0;
      for (const c of this.chunks)
        for (const p of c.pieces) {
          if (p.deleted) continue;
          const a = this.agents[p.agent].chars.a;
          for (let i = p.coff, end = p.coff + p.len; i < end; i++) {
            const cp = a[i];
            if (cp < 0x80) buf[w++] = cp;
            else if (cp < 0x800) (buf[w++] = 0xc0 | (cp >> 6)), (buf[w++] = 0x80 | (cp & 63));
            else if (cp < 0x10000) (buf[w++] = 0xe0 | (cp >> 12)), (buf[w++] = 0x80 | ((cp >> 6) & 63)), (buf[w++] = 0x80 | (cp & 63));
            else
              (buf[w++] = 0xf0 | (cp >> 18)), (buf[w++] = 0x80 | ((cp >> 12) & 63)), (buf[w++] = 0x80 | ((cp >> 6) & 63)), (buf[w++] = 0x80 | (cp & 63));
          }
        }
      this.textCache = utf8Decoder.decode(buf.subarray(0, w));
      this.stale = false;
    }
    return this.textCache;
  }

  opCount() {
    let n = 0;
    for (const A of this.agents) n += A.count;
    return n;
  }

  // ---- entries ----

  entryAt(a, seq) {
    const es = this.agents[a].entries;
    if (es.length === 0 || seq >= this.agents[a].count) return null;
    const last = es[es.length - 1];
    if (seq >= last.seq) return last;
    let lo = 0, hi = es.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (es[mid].seq <= seq) lo = mid;
      else hi = mid - 1;
    }
    return es[lo];
  }

  insertsBefore(a, seq) {
    const A = this.agents[a];
    if (seq >= A.count) return A.chars.n;
    const e = this.entryAt(a, seq);
    return e.del ? e.coff : e.coff + (seq - e.seq);
  }

  allInserts(a, seq, len) {
    if (a >= this.agents.length || seq + len > this.agents[a].count) return false;
    return this.insertsBefore(a, seq + len) - this.insertsBefore(a, seq) === len;
  }

  hasRightChild(a, seq) {
    const e = this.entryAt(a, seq);
    if (e && seq + 1 < e.seq + e.len) return true;
    const r = this.rightParents[a];
    return r !== undefined && r.has(seq);
  }

  markRight(a, seq) {
    (this.rightParents[a] ??= new Set()).add(seq);
  }

  pushInsert(a, n, pa, ps, right) {
    const A = this.agents[a];
    const coff = A.chars.n - n;
    const es = A.entries;
    if (es.length) {
      const last = es[es.length - 1];
      if (!last.del && right && pa === a && ps + 1 === last.seq + last.len) {
        last.len += n;
        A.count += n;
        return;
      }
    }
    es.push({ seq: A.count, len: n, refSeq: ps, coff, refAgent: pa, del: 0, flag: right ? 1 : 0 });
    if (right && pa !== ROOT) this.markRight(pa, ps);
    A.count += n;
  }

  pushDeleteOne(a, ta, t) {
    const A = this.agents[a];
    const es = A.entries;
    if (es.length) {
      const e = es[es.length - 1];
      if (e.del && e.refAgent === ta) {
        if (e.flag === 0 && t === e.refSeq + e.len) {
          e.len++;
          A.count++;
          return;
        }
        if ((e.len === 1 || e.flag === 1) && t + 1 === e.refSeq) {
          e.refSeq = t;
          e.len++;
          e.flag = 1;
          A.count++;
          return;
        }
      }
    }
    es.push({ seq: A.count, len: 1, refSeq: t, coff: A.chars.n, refAgent: ta, del: 1, flag: 0 });
    A.count++;
  }

  // ---- the sequence ----

  locate(vi) {
    let c = this.curChunk, start = this.curStart;
    if (c >= this.chunks.length) (c = 0), (start = 0);
    while (vi < start) {
      c--;
      start -= this.chunks[c].visible;
    }
    while (vi >= start + this.chunks[c].visible) {
      start += this.chunks[c].visible;
      c++;
    }
    this.curChunk = c;
    this.curStart = start;
    let rem = vi - start;
    const ps = this.chunks[c].pieces;
    for (let p = 0; ; p++) {
      if (ps[p].deleted) continue;
      if (rem < ps[p].len) return { chunk: c, piece: p, off: rem };
      rem -= ps[p].len;
    }
  }

  splitPiece(c, p, off) {
    const ps = this.chunks[c].pieces;
    const h = ps[p];
    ps.splice(p + 1, 0, { seq: h.seq + off, len: h.len - off, coff: h.coff + off, agent: h.agent, deleted: h.deleted });
    h.len = off;
  }

  fixChunk(c) {
    const ps = this.chunks[c].pieces;
    let w = 0;
    for (let r = 1; r < ps.length; r++) {
      const last = ps[w], p = ps[r];
      if (p.agent === last.agent && p.deleted === last.deleted && p.seq === last.seq + last.len && p.coff === last.coff + last.len) last.len += p.len;
      else ps[++w] = p;
    }
    if (ps.length) ps.length = w + 1;
    if (ps.length <= CHUNK_MAX) return;
    const tail = { pieces: ps.splice(CHUNK_TARGET), visible: 0 };
    for (const p of tail.pieces) if (!p.deleted) tail.visible += p.len;
    this.chunks[c].visible -= tail.visible;
    this.chunks.splice(c + 1, 0, tail);
  }

  insert(a, pos, text) {
    if (pos > this.visible) throw new Error(`insert: position ${pos} outside text of ${this.visible} characters`);
    const cps = codePoints(text);
    if (cps === null) throw new Error("insert: text is not valid UTF-8");
    const n = cps.length;
    if (n === 0) return;
    const A = this.agents[a];
    if (A.count + n > MAX_SEQ) throw new Error(`insert: agent ${A.name} would exceed ${MAX_SEQ} operations`);
    const before = A.chars.n;
    for (const c of cps) A.chars.push(c);
    const s = A.count;
    const piece = { seq: s, len: n, coff: before, agent: a, deleted: 0 };
    if (pos === 0) {
      if (this.items === 0) this.pushInsert(a, n, ROOT, 0, true);
      else {
        const r = this.chunks[0].pieces[0];
        this.pushInsert(a, n, r.agent, r.seq, false);
      }
      if (this.chunks.length === 0) this.chunks.push({ pieces: [], visible: 0 });
      this.chunks[0].pieces.unshift(piece);
      this.chunks[0].visible += n;
      this.fixChunk(0);
      this.curChunk = 0;
      this.curStart = 0;
    } else {
      const l = this.locate(pos - 1);
      const lp = this.chunks[l.chunk].pieces[l.piece];
      const la = lp.agent, ls = lp.seq + l.off;
      if (this.hasRightChild(la, ls)) {
        let ra, rs;
        if (l.off + 1 < lp.len) (ra = la), (rs = ls + 1);
        else {
          let c = l.chunk, p = l.piece + 1;
          while (p >= this.chunks[c].pieces.length) c++, (p = 0);
          ra = this.chunks[c].pieces[p].agent;
          rs = this.chunks[c].pieces[p].seq;
        }
        this.pushInsert(a, n, ra, rs, false);
      } else this.pushInsert(a, n, la, ls, true);
      if (l.off + 1 === lp.len && lp.agent === a && lp.seq + lp.len === s && lp.coff + lp.len === before) {
        lp.len += n;
        this.chunks[l.chunk].visible += n;
      } else {
        if (l.off + 1 < lp.len) this.splitPiece(l.chunk, l.piece, l.off + 1);
        this.chunks[l.chunk].pieces.splice(l.piece + 1, 0, piece);
        this.chunks[l.chunk].visible += n;
        this.fixChunk(l.chunk);
      }
    }
    this.visible += n;
    this.items += n;
    this.stale = true;
  }

  remove(a, pos, count) {
    if (count === 0) return;
    if (pos > this.visible || count > this.visible - pos) throw new Error(`remove: range ${pos}+${count} outside text of ${this.visible} characters`);
    const A = this.agents[a];
    if (A.count + count > MAX_SEQ) throw new Error(`remove: agent ${A.name} would exceed ${MAX_SEQ} operations`);
    const l = this.locate(pos);
    let c = l.chunk, p = l.piece, off = l.off, rem = count;
    const first = l.chunk;
    while (rem > 0) {
      if (p >= this.chunks[c].pieces.length) {
        c++;
        p = 0;
        continue;
      }
      if (this.chunks[c].pieces[p].deleted) {
        p++;
        continue;
      }
      if (off > 0) {
        this.splitPiece(c, p, off);
        p++;
        off = 0;
        continue;
      }
      const k = Math.min(rem, this.chunks[c].pieces[p].len);
      if (k < this.chunks[c].pieces[p].len) this.splitPiece(c, p, k);
      const piece = this.chunks[c].pieces[p];
      piece.deleted = 1;
      this.chunks[c].visible -= k;
      for (let i = 0; i < k; i++) this.pushDeleteOne(a, piece.agent, piece.seq + i);
      rem -= k;
      p++;
    }
    for (let i = c; i >= first; i--) this.fixChunk(i);
    this.visible -= count;
    this.stale = true;
  }

  append(a, text) {
    this.insert(a, this.visible, text);
  }

  // ---- checkout ----

  rebuild() {
    const runs = this.sortedRuns();
    const out = this.walk(runs);
    this.cutPieces(out);
  }

  // Every insert run hangs from a parent character on one side. Each
  // agent's operations are numbered after those of the agents before it by
  // name (`off`), the root after all; a run's key is parent * 2 + side. The
  // runs are listed by agent name and seq and sorted stably by key, so that
  // siblings sit in their order; `first` is where a run's own characters'
  // children start.
  sortedRuns() {
    const n = this.agents.length;
    const byName = [...Array(n).keys()].sort((x, y) => compareBytes(this.agents[x].bytes, this.agents[y].bytes));
    const rank = new Int32Array(n);
    byName.forEach((a, i) => (rank[a] = i));
    const off = new Float64Array(n);
    let cap = 0, total = 0;
    for (const a of byName) {
      off[a] = total;
      total += this.agents[a].count;
      cap += this.agents[a].entries.length;
    }
    this.rightParents = [];
    // The runs as listed (l*), at most one per entry.
    const lkey = new Float64Array(cap), lagent = new Int32Array(cap), lseq = new Uint32Array(cap), llen = new Uint32Array(cap), lcoff = new Int32Array(cap);
    let m = 0, maxKey = 0;
    for (const a of byName)
      for (const e of this.agents[a].entries) {
        if (e.del) continue;
        const kk = (e.refAgent === ROOT ? total : off[e.refAgent] + e.refSeq) * 2 + e.flag;
        if (kk > maxKey) maxKey = kk;
        (lkey[m] = kk), (lagent[m] = a), (lseq[m] = e.seq), (llen[m] = e.len), (lcoff[m] = e.coff), m++;
        if (e.flag && e.refAgent !== ROOT) this.markRight(e.refAgent, e.refSeq);
      }
    const order = radixOrder(lkey, m, maxKey);
    const key = new Float64Array(m), agent = new Int32Array(m), seq = new Uint32Array(m), len = new Uint32Array(m), coff = new Int32Array(m);
    for (let i = 0; i < m; i++) {
      const o = order[i];
      (key[i] = lkey[o]), (agent[i] = lagent[o]), (seq[i] = lseq[o]), (len[i] = llen[o]), (coff[i] = lcoff[o]);
    }
    // Listed runs start at ascending numbers: one merge finds them all.
    const listedFirst = new Int32Array(m), first = new Int32Array(m);
    for (let i = 0, j = 0; i < m; i++) {
      const own = (off[lagent[i]] + lseq[i]) * 2;
      while (j < m && key[j] < own) j++;
      listedFirst[i] = j;
    }
    for (let i = 0; i < m; i++) first[i] = listedFirst[order[i]];
    return { m, off, rank, root: total * 2 + 1, key, first, agent, seq, len, coff };
  }

  // The in-order walk of the insert tree: pieces in document order, before
  // deletes (agent, seq, coff, len).
  walk({ m, off, rank, root, key, first, agent, seq, len, coff }) {
    // The first run at or after key k.
    const lowerBound = (k) => {
      let lo = 0, hi = m;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (key[mid] < k) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    };
    const rangeEnd = (lo, k) => {
      while (lo < m && key[lo] === k) lo++;
      return lo;
    };
    let cap = 3 * m + 16, no = 0;
    let oa = new Int32Array(cap), os = new Uint32Array(cap), oc = new Int32Array(cap), ol = new Uint32Array(cap);
    const emit = (a, s, c, l) => {
      if (no > 0 && oa[no - 1] === a && os[no - 1] + ol[no - 1] === s && oc[no - 1] + ol[no - 1] === c) {
        ol[no - 1] += l;
        return;
      }
      if (no === cap) {
        const grow = (x) => {
          const y = new x.constructor(cap * 2);
          y.set(x);
          return y;
        };
        (oa = grow(oa)), (os = grow(os)), (oc = grow(oc)), (ol = grow(ol)), (cap *= 2);
      }
      (oa[no] = a), (os[no] = s), (oc[no] = c), (ol[no] = l), no++;
    };
    // Frames of four numbers: 0, k, kend, 0 (a list of siblings, k into the
    // sorted runs), or 1 + emit, run, char i, cursor (a run from char i; the
    // cursor is the first sorted run at or after char i's key for side
    // `emit`).
    let stack = new Float64Array(64), sp = 0;
    const push = (t, x, y, z) => {
      if (sp + 4 > stack.length) {
        const s2 = new Float64Array(stack.length * 2);
        s2.set(stack);
        stack = s2;
      }
      (stack[sp++] = t), (stack[sp++] = x), (stack[sp++] = y), (stack[sp++] = z);
    };
    const pushList = (k, kend) => {
      if (k < kend) push(0, k, kend, 0);
    };
    {
      const lo = lowerBound(root);
      pushList(lo, rangeEnd(lo, root));
    }
    let visited = 0;
    while (sp > 0) {
      let c = stack[--sp];
      const fy = stack[--sp], fx = stack[--sp], ft = stack[--sp];
      if (ft === 0) {
        if (fx + 1 < fy) push(0, fx + 1, fy, 0);
        push(1, fx, 0, first[fx]);
        visited++;
        continue;
      }
      const r = fx, a = agent[r], seq0 = seq[r], l = len[r], coff0 = coff[r];
      const base2 = (off[a] + seq0) * 2;
      let i = fy;
      let emitNext = ft === 2;
      for (;;) {
        if (!emitNext) {
          // Up to the next char with children.
          let j = l;
          if (c < m && key[c] < base2 + 2 * l) j = Math.floor((key[c] - base2) / 2);
          if (j > i) emit(a, seq0 + i, coff0 + i, j - i);
          i = j;
          if (i === l) break;
          const hi = rangeEnd(c, base2 + 2 * i);
          if (c < hi) {
            push(2, r, i, hi);
            pushList(c, hi);
            break;
          }
        }
        emitNext = false;
        emit(a, seq0 + i, coff0 + i, 1);
        const r0 = c, r1 = rangeEnd(r0, base2 + 2 * i + 1);
        c = r1;
        if (i + 1 < l) {
          // Right children that sort before the run's own next char go first.
          const ra = rank[a], next = seq0 + i + 1;
          let mm = r0;
          while (mm < r1 && (rank[agent[mm]] < ra || (rank[agent[mm]] === ra && seq[mm] < next))) mm++;
          pushList(mm, r1);
          if (r0 < mm) {
            push(1, r, i + 1, r1);
            pushList(r0, mm);
            break;
          }
          i++;
          continue;
        }
        pushList(r0, r1);
        break;
      }
    }
    if (visited !== m) throw new Error("insert tree has a cycle");
    return { no, oa, os, oc, ol };
  }

  // The walk's pieces cut where deletes start and end, into chunks.
  cutPieces({ no, oa, os, oc, ol }) {
    const n = this.agents.length;
    const gone = this.agents.map((A) => new Uint8Array(A.chars.n));
    const index = new EntryIndex(this.agents);
    let items = 0;
    for (let a = 0; a < n; a++)
      for (const e of this.agents[a].entries)
        if (e.del) {
          const f = this.agents[e.refAgent].entries[index.find(e.refAgent, e.refSeq)];
          const c0 = f.coff + (e.refSeq - f.seq), g = gone[e.refAgent];
          // Most deletes are short: a loop costs less than a call to fill.
          for (let i = c0, end = c0 + e.len; i < end; i++) g[i] = 1;
        } else items += e.len;
    this.chunks = [];
    this.visible = 0;
    this.items = items;
    let chunk = null;
    for (let q = 0; q < no; q++) {
      const a = oa[q], g = gone[a];
      let c = oc[q];
      const end = c + ol[q], seq0 = os[q] - c;
      while (c < end) {
        const del = g[c];
        let next = c + 1;
        while (next < end && g[next] === del) next++;
        const last = chunk && chunk.pieces[chunk.pieces.length - 1];
        if (last && last.agent === a && last.deleted === del && last.coff + last.len === c && last.seq + last.len === seq0 + c) {
          last.len += next - c;
        } else {
          if (!chunk || chunk.pieces.length >= CHUNK_TARGET) this.chunks.push((chunk = { pieces: [], visible: 0 }));
          chunk.pieces.push({ seq: seq0 + c, len: next - c, coff: c, agent: a, deleted: del });
        }
        if (!del) (chunk.visible += next - c), (this.visible += next - c);
        c = next;
      }
    }
    this.curChunk = 0;
    this.curStart = 0;
    this.stale = true;
  }
  // ---- encoding ----

  encode() {
    const order = [];
    for (let i = 0; i < this.agents.length; i++) if (this.agents[i].count > 0) order.push(i);
    order.sort((x, y) => compareBytes(this.agents[x].bytes, this.agents[y].bytes));
    const rank = new Array(this.agents.length).fill(0);
    order.forEach((a, i) => (rank[a] = i));
    const out = [FORMAT];
    putVarint(out, order.length);
    for (const a of order) {
      putVarint(out, this.agents[a].bytes.length);
      for (const b of this.agents[a].bytes) out.push(b);
    }
    for (const a of order) {
      const A = this.agents[a];
      putVarint(out, A.entries.length);
      for (const e of A.entries) {
        putVarint(out, e.len * 4 + e.del * 2 + e.flag);
        let ref = e.refSeq;
        if (e.del) {
          putVarint(out, rank[e.refAgent]);
          if (e.flag) ref = e.refSeq + e.len - 1;
        } else {
          if (e.refAgent === ROOT) {
            putVarint(out, 0);
            continue;
          }
          putVarint(out, rank[e.refAgent] + 1);
        }
        if (e.refAgent === a) putVarint(out, zigzag(e.seq - 1 - ref));
        else putVarint(out, ref);
      }
      const content = [];
      for (let i = 0; i < A.chars.n; i++) pushUtf8(content, A.chars.a[i]);
      putVarint(out, content.length);
      for (const b of content) out.push(b);
    }
    return Uint8Array.from(out);
  }

  // Reads the log in one pass, refusing what the server's decoder refuses,
  // the structure first: every reference is checked after the whole log is
  // read, as one may name a later agent's characters.
  static read(bytes) {
    const inp = new Bytes(bytes);
    if (bytes.length === 0) throw new Error("empty log encoding");
    const format = inp.byte();
    if (format !== FORMAT) throw new Error(`unsupported log format ${format}`);
    const nAgents = inp.count(2, "agent");
    if (nAgents > MAX_AGENTS) throw new Error(`${nAgents} agents (at most ${MAX_AGENTS})`);
    const log = new TextLog();
    let prev = null;
    for (let i = 0; i < nAgents; i++) {
      const len = inp.count(1, "agent name byte");
      if (len === 0 || len > MAX_NAME) throw new Error(`agent name of ${len} bytes (1 to ${MAX_NAME} allowed)`);
      const name = bytes.subarray(inp.pos, inp.pos + len);
      inp.pos += len;
      if (!validUtf8(name)) throw new Error("agent name is not valid UTF-8");
      if (prev && !(compareBytes(prev, name) < 0)) throw new Error("agent names out of order");
      prev = name;
      const s = utf8Decoder.decode(name);
      log.agents.push({ name: s, bytes: Uint8Array.from(name), entries: [], chars: null, count: 0 });
      log.ids.set(s, i);
    }
    for (let a = 0; a < nAgents; a++) TextLog.readAgent(inp, log, a);
    if (inp.left() !== 0) throw new Error(`${inp.left()} bytes after the log`);
    return log;
  }

  // One agent's entries and content.
  static readAgent(inp, log, a) {
    const nAgents = log.agents.length;
    const nEntries = inp.count(2, "entry");
    if (nEntries === 0) throw new Error(`agent ${a} holds no operations`);
    let count = 0, inserted = 0, havePrev = false;
    let pDel = 0, pFlag = 0, pSeq = 0, pLen = 0, pRefAgent = 0, pRef = 0;
    const A = log.agents[a], es = A.entries;
    for (let k = 0; k < nEntries; k++) {
      const head = inp.varint();
      const len = Math.floor(head / 4), del = Math.floor(head / 2) % 2, flag = head % 2;
      if (len === 0) throw new Error("operation run of length 0");
      if (count + len > MAX_SEQ) throw new Error(`agent ${a} holds over ${MAX_SEQ} operations`);
      let refAgent = inp.varint();
      const root = !del && refAgent === 0;
      let r = 0;
      if (root) {
        if (!flag) throw new Error("insert at the start as a left child");
      } else {
        if (!del) refAgent--;
        if (refAgent >= nAgents) throw new Error(`reference to agent ${refAgent} of ${nAgents}`);
        const ref = inp.varint();
        r = refAgent === a ? count - 1 - unzigzag(ref) : ref;
        if (del && flag) r -= len - 1;
        if (r < 0 || r + (del ? len : 1) > MAX_SEQ + 1) throw new Error("reference outside the log");
        if (del && len === 1 && flag) throw new Error("backward delete of one character");
      }
      if (havePrev) {
        if (!del && !pDel && flag && !root && refAgent === a && r + 1 === pSeq + pLen) throw new Error("insert run split in two");
        if (del && pDel && pRefAgent === refAgent) {
          const first = flag ? r + len - 1 : r;
          if ((!pFlag && first === pRef + pLen) || ((pLen === 1 || pFlag) && first + 1 === pRef)) throw new Error("delete run split in two");
        }
      }
      es.push({ seq: count, len, refSeq: r, coff: inserted, refAgent: root ? ROOT : refAgent, del, flag });
      havePrev = true;
      (pDel = del), (pFlag = flag), (pSeq = count), (pLen = len), (pRefAgent = refAgent), (pRef = r);
      count += len;
      if (!del) inserted += len;
    }
    A.count = count;
    const contentLen = inp.count(1, "content byte");
    if (inserted > contentLen) throw new Error(`agent ${a} inserts ${inserted} characters in ${contentLen} bytes`);
    const bytes = inp.b, start = inp.pos, end = start + contentLen;
    inp.pos = end;
    // Code points straight into the agent's buffer; past `inserted` (a
    // refusal) they are only counted.
    A.chars = new Chars(Math.max(16, inserted));
    const ca = A.chars.a;
    if (contentLen === inserted && isAscii(bytes.subarray(start, end))) {
      ca.set(bytes.subarray(start, end));
      A.chars.n = inserted;
      return;
    }
    let chars = 0;
    for (let i = start; i < end;) {
      const b0 = bytes[i];
      if (b0 < 0x80) {
        if (chars < inserted) ca[chars] = b0;
        chars++;
        i++;
        continue;
      }
      const d = decodeUtf8(bytes, i, end);
      if (!d) throw new Error("content is not valid UTF-8");
      if (chars < inserted) ca[chars] = d[0];
      chars++;
      i += d[1];
    }
    if (chars !== inserted) throw new Error(`agent ${a} content holds ${chars} characters, its inserts ${inserted}`);
    A.chars.n = chars;
  }

  // Every reference names characters the log inserted, in the order the
  // entries are read: the first that does not is the refusal.
  checkReferences() {
    const index = new EntryIndex(this.agents);
    const holds = (a, seq, len) => {
      const A = this.agents[a];
      if (seq + len > A.count) return false;
      const e = A.entries[index.find(a, seq)];
      return !e.del && (seq + len <= e.seq + e.len || this.allInserts(a, seq, len));
    };
    for (let a = 0; a < this.agents.length; a++)
      for (const e of this.agents[a].entries) {
        if (e.refAgent === ROOT) continue;
        if (!holds(e.refAgent, e.refSeq, e.del ? e.len : 1))
          throw new Error(
            e.del
              ? `delete of a character the log does not hold (agent ${e.refAgent} seq ${e.refSeq})`
              : `insert after a character the log does not hold (agent ${e.refAgent} seq ${e.refSeq})`,
          );
      }
  }

  // Throws what decode would refuse (but a cycle); returns the log read,
  // which decode checks out.
  static check(bytes) {
    const log = TextLog.read(bytes);
    log.checkReferences();
    return log;
  }

  static decode(bytes, checked = TextLog.check(bytes)) {
    checked.rebuild();
    return checked;
  }
  // ---- merge and versions ----

  merge(other) {
    if (other === this) return;
    const map = new Array(other.agents.length).fill(ROOT);
    let newAgents = 0;
    for (let oa = 0; oa < other.agents.length; oa++) {
      const O = other.agents[oa];
      const ma = this.ids.get(O.name);
      if (ma === undefined) {
        if (O.count > 0) newAgents++;
        continue;
      }
      map[oa] = ma;
      const M = this.agents[ma];
      const upto = Math.min(M.count, O.count);
      let i = 0, j = 0, s = 0;
      while (s < upto) {
        while (M.entries[i].seq + M.entries[i].len <= s) i++;
        while (O.entries[j].seq + O.entries[j].len <= s) j++;
        const x = M.entries[i], y = O.entries[j];
        const seg = Math.min(x.seq + x.len, y.seq + y.len, upto) - s;
        let same = x.del === y.del;
        if (same && !x.del) {
          const px = s === x.seq ? [x.refAgent === ROOT ? null : this.agents[x.refAgent].name, x.refSeq, x.flag] : [M.name, s - 1, 1];
          const py = s === y.seq ? [y.refAgent === ROOT ? null : other.agents[y.refAgent].name, y.refSeq, y.flag] : [O.name, s - 1, 1];
          same = px[0] === py[0] && px[1] === py[1] && px[2] === py[2];
          for (let k = 0; same && k < seg; k++) same = M.chars.a[x.coff + (s - x.seq) + k] === O.chars.a[y.coff + (s - y.seq) + k];
        } else if (same) {
          const target = (e, at) => (e.flag ? e.refSeq + e.len - 1 - (at - e.seq) : e.refSeq + (at - e.seq));
          same = this.agents[x.refAgent].name === other.agents[y.refAgent].name && target(x, s) === target(y, s) && (seg === 1 || x.flag === y.flag);
        }
        if (!same) throw new Error(`agent ${O.name} operation ${s} differs between the logs`);
        s += seg;
      }
    }
    if (this.agents.length + newAgents > MAX_AGENTS) throw new Error(`a log holds at most ${MAX_AGENTS} agents`);
    for (let oa = 0; oa < other.agents.length; oa++) if (map[oa] === ROOT && other.agents[oa].count > 0) map[oa] = this.agent(other.agents[oa].name);
    let added = false;
    for (let oa = 0; oa < other.agents.length; oa++) {
      const O = other.agents[oa];
      const ma = map[oa];
      if (ma === ROOT) continue;
      for (const e of O.entries) {
        const from = this.agents[ma].count;
        if (e.seq + e.len <= from) continue;
        added = true;
        const o = from - Math.min(from, e.seq);
        if (!e.del) {
          const M = this.agents[ma];
          for (let k = o; k < e.len; k++) M.chars.push(O.chars.a[e.coff + k]);
          if (o === 0) this.pushInsert(ma, e.len, e.refAgent === ROOT ? ROOT : map[e.refAgent], e.refSeq, e.flag === 1);
          else this.pushInsert(ma, e.len - o, ma, e.seq + o - 1, true);
        } else {
          for (let k = o; k < e.len; k++) this.pushDeleteOne(ma, map[e.refAgent], e.flag ? e.refSeq + e.len - 1 - k : e.refSeq + k);
        }
      }
    }
    if (added) this.rebuild();
  }

  // [[name, count]...] sorted by name bytes.
  version() {
    const v = [];
    for (const A of this.agents) if (A.count > 0) v.push([A.name, A.count, A.bytes]);
    v.sort((x, y) => compareBytes(x[2], y[2]));
    return v.map(([n, c]) => [n, c]);
  }

  at(v) {
    const limit = new Array(this.agents.length).fill(0);
    for (const [name, count] of v) {
      const a = this.ids.get(name);
      const held = a === undefined ? 0 : this.agents[a].count;
      if (count > held) throw new Error(`version names ${count} operations of agent ${name}, the log holds ${held}`);
      if (a !== undefined) limit[a] = count;
    }
    const log = new TextLog();
    for (let a = 0; a < this.agents.length; a++) {
      const A = this.agents[a];
      const B = { name: A.name, bytes: A.bytes, entries: [], chars: new Chars(), count: limit[a] };
      for (const e of A.entries) {
        if (e.seq >= limit[a]) break;
        const c = { ...e, len: Math.min(e.len, limit[a] - e.seq) };
        if (c.del && c.flag) {
          c.refSeq = e.refSeq + e.len - c.len;
          if (c.len === 1) c.flag = 0;
        }
        B.entries.push(c);
      }
      const n = this.insertsBefore(a, limit[a]);
      for (let i = 0; i < n; i++) B.chars.push(A.chars.a[i]);
      log.agents.push(B);
      log.ids.set(A.name, a);
    }
    for (let a = 0; a < log.agents.length; a++)
      for (const e of log.agents[a].entries) {
        if (!e.del && e.refAgent === ROOT) continue;
        const len = e.del ? e.len : 1;
        if (e.refSeq + len > limit[e.refAgent] || !log.allInserts(e.refAgent, e.refSeq, len))
          throw new Error(`version is not causally complete: ${e.del ? "delete of" : "insert after"} a character the log does not hold (${log.agents[e.refAgent].name} ${e.refSeq})`);
      }
    log.rebuild();
    return log;
  }
}

// Each agent's entry starts, to find the entry that holds a seq: a table
// of the entries that hold every w-th seq (w the mean entry length) narrows
// the search to the few entries between two of them.
class EntryIndex {
  constructor(agents) {
    this.starts = [];
    this.tables = [];
    this.widths = [];
    for (const A of agents) {
      const n = A.entries.length, s = new Float64Array(n);
      for (let i = 0; i < n; i++) s[i] = A.entries[i].seq;
      const w = Math.max(1, Math.ceil(A.count / Math.max(1, n))), k = Math.ceil(A.count / w);
      const t = new Int32Array(k + 1);
      for (let i = 0, j = 0; i <= k; i++) {
        while (j + 1 < n && s[j + 1] <= i * w) j++;
        t[i] = j;
      }
      this.starts.push(s);
      this.tables.push(t);
      this.widths.push(w);
    }
  }
  // The index of agent a's entry holding seq (below the agent's count).
  find(a, seq) {
    const s = this.starts[a], t = this.tables[a], k = Math.floor(seq / this.widths[a]);
    let lo = t[k], hi = t[k + 1];
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (s[mid] <= seq) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }
}

// The indices of key[0..m) in the order of their keys, equal keys in index
// order: least significant digit first, 11 bits a pass, as many passes as
// the largest key needs (keys are integers below 2^53).
function radixOrder(key, m, maxKey) {
  let order = new Int32Array(m), spare = new Int32Array(m);
  for (let i = 0; i < m; i++) order[i] = i;
  const counts = new Int32Array(2048), digit = new Uint16Array(m);
  for (let div = 1; div <= maxKey; div *= 2048) {
    counts.fill(0);
    // An exact division by a power of two; & keeps the low bits of its
    // integer part.
    for (let i = 0; i < m; i++) counts[(digit[i] = (key[i] / div) & 2047)]++;
    for (let d = 0, sum = 0; d < 2048; d++) {
      const c = counts[d];
      counts[d] = sum;
      sum += c;
    }
    for (let i = 0; i < m; i++) {
      const x = order[i];
      spare[counts[digit[x]]++] = x;
    }
    [order, spare] = [spare, order];
  }
  return order;
}

// ---- marks ----

export const EXPAND_BOTH = "both";
export const EXPAND_NONE = "none";

// A strict JSON reading of one line, as the server's reader sees it:
// integers apart from other numbers, objects as their entries in order
// (repeated keys kept), at most 127 levels, no lone surrogates.
class Num {
  constructor(text) {
    this.text = text;
    this.int = !/[.eE]/.test(text);
  }
  big() {
    return BigInt(this.text);
  }
}
class Obj {
  constructor(entries) {
    this.entries = entries;
  }
}
const LONE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
function strictJson(text) {
  let i = 0;
  const ws = () => {
    while (i < text.length && (text[i] === " " || text[i] === "\t" || text[i] === "\n" || text[i] === "\r")) i++;
  };
  const fail = () => {
    throw new SyntaxError("bad JSON");
  };
  const value = (depth) => {
    ws();
    const c = text[i];
    if (c === "{" || c === "[") {
      if (depth >= 127) fail();
      i++;
      const close = c === "{" ? "}" : "]";
      const items = [];
      ws();
      if (text[i] === close) {
        i++;
        return c === "{" ? new Obj(items) : items;
      }
      for (;;) {
        if (c === "{") {
          ws();
          if (text[i] !== '"') fail();
          const k = str();
          ws();
          if (text[i++] !== ":") fail();
          items.push([k, value(depth + 1)]);
        } else items.push(value(depth + 1));
        ws();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === close) {
          i++;
          return c === "{" ? new Obj(items) : items;
        }
        fail();
      }
    }
    if (c === '"') return str();
    const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i, i + 400));
    if (m && m[0]) {
      i += m[0].length;
      const n = new Num(m[0]);
      if (!n.int && !Number.isFinite(Number(m[0]))) fail();
      return n;
    }
    for (const [word, v] of [["true", true], ["false", false], ["null", null]])
      if (text.startsWith(word, i)) {
        i += word.length;
        return v;
      }
    fail();
  };
  const str = () => {
    const start = i++;
    while (i < text.length && text[i] !== '"') i += text[i] === "\\" ? 2 : 1;
    if (i >= text.length) fail();
    i++;
    const s = JSON.parse(text.slice(start, i));
    if (LONE.test(s)) fail();
    return s;
  };
  const v = value(0);
  ws();
  if (i !== text.length) fail();
  return v;
}

const U64_MAX = 18446744073709551615n, I64_MIN_N = -9223372036854775808n, I64_MAX_N = 9223372036854775807n;
const isUsize = (v) => v instanceof Num && v.int && v.big() >= 0n && v.big() <= U64_MAX;
const isI64 = (v) => v instanceof Num && v.int && v.big() >= I64_MIN_N && v.big() <= I64_MAX_N;
const isScalar = (v) => v === null || typeof v === "boolean" || typeof v === "string" || isI64(v);
const plain = (v) => (v instanceof Num ? Number(v.text) : v);

function readExpand(v) {
  if (v === "both" || v === "none") return v;
  if (v instanceof Obj && v.entries.length === 1) {
    const [k, x] = v.entries[0];
    if ((k === "both" || k === "none") && (x === null || (x instanceof Obj && x.entries.length === 0))) return k;
  }
  return undefined;
}

const FIELDS = { mark: ["name", "value", "start", "end", "expand"], unmark: ["name", "value", "start", "end", "expand"], shift: ["pos", "delta"] };

// One line of the marks text as a record, or null when it does not read.
export function readSpanOp(line) {
  let v;
  try {
    v = strictJson(line);
  } catch {
    return null;
  }
  let kind;
  const f = new Map();
  if (Array.isArray(v)) {
    kind = v[0];
    if (!Object.hasOwn(FIELDS, kind) || v.length !== FIELDS[kind].length + 1) return null;
    FIELDS[kind].forEach((n, i) => f.set(n, v[i + 1]));
  } else if (v instanceof Obj) {
    for (const [k, x] of v.entries) {
      if (k === "kind") {
        if (kind !== undefined) return null;
        kind = x;
      }
    }
    if (!Object.hasOwn(FIELDS, kind)) return null;
    for (const [k, x] of v.entries) {
      if (!FIELDS[kind].includes(k)) continue;
      if (f.has(k)) return null;
      f.set(k, x);
    }
  } else return null;
  if (kind === "shift") {
    if (!isUsize(f.get("pos")) || !isI64(f.get("delta"))) return null;
    return { kind, pos: plain(f.get("pos")), delta: plain(f.get("delta")) };
  }
  const name = f.get("name");
  if (typeof name !== "string" || !isUsize(f.get("start")) || !isUsize(f.get("end"))) return null;
  const expand = readExpand(f.get("expand"));
  if (expand === undefined) return null;
  const op = { kind, name, start: plain(f.get("start")), end: plain(f.get("end")), expand };
  const value = f.get("value");
  if (kind === "mark") {
    if (!f.has("value") || !isScalar(value)) return null;
    op.value = plain(value);
    return { kind, name, value: op.value, start: op.start, end: op.end, expand };
  }
  if (value !== undefined && value !== null) {
    if (!isScalar(value)) return null;
    return { kind, name, value: plain(value), start: op.start, end: op.end, expand };
  }
  return op;
}

const scalarText = (v) => (typeof v === "string" ? JSON.stringify(v) : String(v));

export function writeSpanOp(op) {
  if (op.kind === "shift") return `{"kind":"shift","pos":${op.pos},"delta":${op.delta}}`;
  const value = op.kind === "mark" || op.value !== undefined ? `"value":${scalarText(op.value)},` : "";
  return `{"kind":"${op.kind}","name":${JSON.stringify(op.name)},${value}"start":${op.start},"end":${op.end},"expand":"${op.expand}"}`;
}

const sameScalar = (a, b) => a === b;

// The kinds the Markdown side knows: {type, target?, alias?}.
export const MARK_TYPES = ["bold", "italic", "code", "strikethrough", "wikilink", "link", "highlight", "comment"];
const PLAIN = new Set(["bold", "italic", "code", "strikethrough", "highlight", "comment"]);
const RANK = { strikethrough: 0, bold: 1, italic: 2, code: 3, highlight: 4, comment: 5, link: 6, wikilink: 7 };
const EXPAND_NONE_TYPES = new Set(["code", "wikilink", "link", "comment"]);

export function markName(kind) {
  return kind.type;
}
export function markValue(kind) {
  if (kind.type === "link") return kind.target;
  if (kind.type === "wikilink") return kind.alias !== undefined && kind.alias !== null ? `${kind.target}|${kind.alias}` : kind.target;
  return true;
}
export function markExpand(kind) {
  return EXPAND_NONE_TYPES.has(kind.type) ? EXPAND_NONE : EXPAND_BOTH;
}
export function kindFromNameValue(name, value) {
  if (PLAIN.has(name)) return { type: name };
  if (typeof value !== "string") return null;
  if (name === "link") return { type: "link", target: value };
  if (name === "wikilink") {
    const bar = value.indexOf("|");
    return bar < 0 ? { type: "wikilink", target: value } : { type: "wikilink", target: value.slice(0, bar), alias: value.slice(bar + 1) };
  }
  return null;
}

export function applySpanOp(spans, op) {
  if (op.kind === "mark") {
    if (op.start >= op.end) return spans;
    const k = kindFromNameValue(op.name, op.value);
    if (k && (k.type === "link" || k.type === "wikilink")) spans = spans.filter((s) => !(s.name === op.name && s.start < op.end && op.start < s.end));
    spans.push({ name: op.name, value: op.value, start: op.start, end: op.end, expand: op.expand });
    return spans;
  }
  if (op.kind === "unmark") {
    if (op.start >= op.end) return spans;
    const out = [];
    for (const s of spans) {
      const hit = s.name === op.name && (op.value === undefined || sameScalar(op.value, s.value));
      if (!hit || op.end <= s.start || op.start >= s.end) out.push(s);
      else if (op.start <= s.start && op.end >= s.end) continue;
      else if (s.start < op.start && op.end < s.end) {
        out.push({ ...s, end: op.start });
        out.push({ ...s, start: op.end });
      } else if (s.start < op.start) out.push({ ...s, end: op.start });
      else out.push({ ...s, start: op.end });
    }
    return out;
  }
  const { pos, delta } = op;
  if (delta === 0) return spans;
  if (delta > 0) {
    for (const s of spans) {
      if (s.end < pos) continue;
      if (pos < s.start) (s.start += delta), (s.end += delta);
      else if (pos === s.start) {
        if (s.expand === EXPAND_NONE) s.start += delta;
        s.end += delta;
      } else if (pos < s.end) s.end += delta;
      else if (s.expand === EXPAND_BOTH) s.end += delta;
    }
    return spans;
  }
  const k = -delta, cutEnd = pos + k;
  const out = [];
  for (const s of spans) {
    if (s.start >= cutEnd) {
      s.start -= k;
      s.end -= k;
      out.push(s);
      continue;
    }
    if (pos >= s.end) {
      out.push(s);
      continue;
    }
    const ns = Math.min(s.start, pos);
    const ne = Math.max(0, Math.max(s.end, cutEnd) - k);
    if (ne <= ns) continue;
    s.start = ns;
    s.end = ne;
    out.push(s);
  }
  return out;
}

export function replayMarks(text) {
  let spans = [];
  let holdsMark = false;
  for (const line of text.split("\n")) {
    if (line === "") continue;
    const op = readSpanOp(line);
    if (!op) continue;
    if (op.kind === "mark") holdsMark = true;
    spans = applySpanOp(spans, op);
  }
  return { spans, holdsMark };
}

const publicSpans = (spans) => spans.map((s) => ({ name: s.name, value: s.value, start: s.start, end: s.end }));

export class MarksLog {
  constructor(agent = "skav", log = new TextLog()) {
    this.log = log;
    this.agentName = agent;
    this.agentId = undefined;
    const r = log.opCount() ? replayMarks(log.text()) : { spans: [], holdsMark: false };
    this.kept = r.spans;
    this.holdsMark = r.holdsMark;
  }
  record(op) {
    if (this.agentId === undefined) this.agentId = this.log.agent(this.agentName);
    this.log.append(this.agentId, writeSpanOp(op) + "\n");
    if (op.kind === "mark") this.holdsMark = true;
    this.kept = applySpanOp(this.kept, { ...op });
  }
  mark(name, value, start, end, expand) {
    if (start >= end) return;
    this.record({ kind: "mark", name, value, start, end, expand });
  }
  unmark(name, start, end, expand) {
    if (start >= end) return;
    this.record({ kind: "unmark", name, start, end, expand });
  }
  shift(pos, delta) {
    if (delta === 0) return;
    if (!this.holdsMark) this.kept = applySpanOp(this.kept, { kind: "shift", pos, delta });
    else this.record({ kind: "shift", pos, delta });
  }
  spans() {
    return publicSpans(this.kept);
  }
  replayed() {
    return publicSpans(replayMarks(this.log.text()).spans);
  }
  merge(other) {
    this.log.merge(other.log);
    const r = replayMarks(this.log.text());
    this.kept = r.spans;
    this.holdsMark = r.holdsMark;
  }
  cloneAs(agent) {
    const m = new MarksLog(agent, new TextLog());
    m.log = this.log.clone();
    m.kept = this.kept.map((s) => ({ ...s }));
    m.holdsMark = this.holdsMark;
    return m;
  }
}

// ---- the document ----

export function lfLineEnds(text) {
  return text.replace(/\r\n?/g, "\n");
}

const cpLength = (s) => {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0xdc00 || c > 0xdfff) n++;
  }
  return n;
};

export class LiveDoc {
  constructor(agent = "skav") {
    this.agentName = agent;
    this.textLog = new TextLog();
    this.marksLog = new MarksLog(agent);
    this.textAgent = undefined;
  }

  static fromFramed(blob) {
    const b = blob instanceof Uint8Array ? blob : new Uint8Array(blob);
    if (b.length < 4) throw new Error(`framed blob too short (${b.length} bytes)`);
    const textLen = (b[0] | (b[1] << 8) | (b[2] << 16)) + b[3] * 16777216;
    if (textLen > b.length - 4) throw new Error(`framed blob text_len ${textLen} exceeds payload ${b.length - 4}`);
    const textPart = b.subarray(4, 4 + textLen), marksPart = b.subarray(4 + textLen);
    // Both parts are read and checked before either is checked out.
    let textRead, marksRead;
    try {
      textRead = TextLog.check(textPart);
    } catch (e) {
      throw new Error(`load text oplog: ${e.message}`);
    }
    try {
      marksRead = TextLog.check(marksPart);
    } catch (e) {
      throw new Error(`load marks oplog: ${e.message}`);
    }
    const doc = new LiveDoc();
    try {
      doc.textLog = TextLog.decode(textPart, textRead);
    } catch (e) {
      throw new Error(`load text oplog: ${e.message}`);
    }
    try {
      doc.marksLog = new MarksLog("skav", TextLog.decode(marksPart, marksRead));
    } catch (e) {
      throw new Error(`load marks oplog: ${e.message}`);
    }
    return doc;
  }

  static fromMarkdown(markdown) {
    const doc = new LiveDoc();
    doc.spliceText(0, 0, lfLineEnds(markdown));
    return doc;
  }

  text() {
    return this.textLog.text();
  }
  length() {
    return this.textLog.length();
  }
  marks() {
    return this.marksLog.spans();
  }

  spliceText(pos, del, text) {
    if (del < 0) throw new Error(`splice_text: del must be non-negative (got ${del})`);
    if (del === 0 && text === "") return;
    const len = this.textLog.length();
    if (pos > len || del > len - pos) throw new Error(`splice_text: range ${pos}+${del} outside text of ${len} characters`);
    if (codePoints(text) === null) throw new Error("splice_text: text is not valid UTF-8");
    if (this.textAgent === undefined) this.textAgent = this.textLog.agent(this.agentName);
    if (del > 0) {
      this.textLog.remove(this.textAgent, pos, del);
      this.marksLog.shift(pos, -del);
      if (text === "") return;
    }
    this.textLog.insert(this.textAgent, pos, text);
    this.marksLog.shift(pos, cpLength(text));
  }

  addMark(kind, start, end) {
    this.marksLog.mark(markName(kind), markValue(kind), start, end, markExpand(kind));
  }
  removeMark(kind, start, end) {
    this.marksLog.unmark(markName(kind), start, end, markExpand(kind));
  }

  toMarkdown() {
    const t = this.text();
    if (t === "") return "";
    if (this.marksLog.kept.length === 0) return t;
    return renderMarkdown(t, this.marks());
  }

  encode() {
    const text = this.textLog.encode();
    if (text.length >= 4294967296) throw new Error(`text oplog exceeds u32 frame (got ${text.length} bytes)`);
    const marks = this.marksLog.log.encode();
    const out = new Uint8Array(4 + text.length + marks.length);
    out[0] = text.length & 255;
    out[1] = (text.length >> 8) & 255;
    out[2] = (text.length >> 16) & 255;
    out[3] = (text.length >>> 24) & 255;
    out.set(text, 4);
    out.set(marks, 4 + text.length);
    return out;
  }

  forkAs(agent) {
    const doc = new LiveDoc(agent);
    doc.textLog = this.textLog.clone();
    doc.marksLog = this.marksLog.cloneAs(agent);
    return doc;
  }

  merge(other) {
    if (!(other instanceof LiveDoc)) throw new Error("merge: incompatible CRDT backend");
    try {
      this.textLog.merge(other.textLog);
    } catch (e) {
      throw new Error(`merge text oplog: ${e.message}`);
    }
    try {
      this.marksLog.merge(other.marksLog);
    } catch (e) {
      throw new Error(`merge marks oplog: ${e.message}`);
    }
  }

  version() {
    return { text: this.textLog.version(), marks: this.marksLog.log.version() };
  }

  forkAtAs(v, agent) {
    const doc = new LiveDoc(agent);
    doc.textLog = this.textLog.at(v.text);
    doc.marksLog = new MarksLog(agent, this.marksLog.log.at(v.marks));
    return doc;
  }
}

// The text with each known kind's delimiters around its spans.
export function renderMarkdown(text, spans) {
  const ms = [];
  for (const s of spans) {
    const kind = kindFromNameValue(s.name, s.value);
    if (kind) ms.push({ kind, start: s.start, end: s.end, rank: RANK[kind.type] });
  }
  ms.sort((a, b) => a.start - b.start || a.rank - b.rank);
  const open = (k) =>
    ({ strikethrough: "~~", bold: "**", italic: "*", code: "`", highlight: "==", comment: "%%", link: "[" })[k.type] ??
    (k.alias !== undefined ? `[[${k.target}|` : "[[");
  const close = (k) =>
    ({ strikethrough: "~~", bold: "**", italic: "*", code: "`", highlight: "==", comment: "%%", wikilink: "]]" })[k.type] ?? `](${k.target})`;
  const closes = ms.map((_, i) => i).sort((a, b) => ms[a].end - ms[b].end || a - b);
  const chars = Array.from(text);
  const n = chars.length;
  let out = "";
  let oi = 0, ci = 0;
  for (let p = 0; p <= n; p++) {
    while (ci < closes.length && ms[closes[ci]].end < p) ci++;
    const here = [];
    while (ci < closes.length && ms[closes[ci]].end === p) here.push(closes[ci++]);
    here.sort((a, b) => ms[b].rank - ms[a].rank);
    for (const i of here) out += close(ms[i].kind);
    const opens = [];
    while (oi < ms.length && ms[oi].start === p) opens.push(oi++);
    opens.sort((a, b) => ms[a].rank - ms[b].rank);
    for (const i of opens) out += open(ms[i].kind);
    if (p < n) out += chars[p];
  }
  return out;
}
