// The browser twin of the live document (themes/pipeline/crdt.mjs) against
// the C++ document: seeded random histories run as op scripts by both (the
// C++ side through the crdt_script tool named by SKAV_CRDT_SCRIPT) must give
// the same text, spans, Markdown, errors and bytes; and the twin's merges
// commute, associate and repeat harmlessly.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { LiveDoc } = await import(path.join(here, "../../themes/pipeline/crdt.mjs"));

const tool = process.env.SKAV_CRDT_SCRIPT;

const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (h) => new Uint8Array(Buffer.from(h, "hex"));

// The twin's side of the crdt_script tool.
function runScript(steps) {
  const docs = new Map(), versions = new Map(), out = [];
  const doc = (name) => {
    if (!docs.has(name)) docs.set(name, new LiveDoc());
    return docs.get(name);
  };
  steps.forEach((s, at) => {
    try {
      switch (s.op) {
        case "new": docs.set(s.doc, new LiveDoc(s.agent)); break;
        case "markdown": docs.set(s.doc, LiveDoc.fromMarkdown(s.text)); break;
        case "splice": doc(s.doc).spliceText(s.pos, s.del, s.text); break;
        case "mark": doc(s.doc).addMark(s.kind, s.start, s.end); break;
        case "unmark": doc(s.doc).removeMark(s.kind, s.start, s.end); break;
        case "fork": docs.set(s.to, doc(s.doc).forkAs(s.agent)); break;
        case "remember": versions.set(s.as, doc(s.doc).version()); break;
        case "fork_at": docs.set(s.to, doc(s.doc).forkAtAs(versions.get(s.version), s.agent)); break;
        case "merge": if (docs.has(s.from)) doc(s.doc).merge(docs.get(s.from)); break;
        case "decode": docs.set(s.to, LiveDoc.fromFramed(doc(s.doc).encode())); break;
        case "load": docs.set(s.to, LiveDoc.fromFramed(unhex(s.hex))); break;
        case "dump": {
          const d = doc(s.doc);
          out.push({ step: at, doc: s.doc, text: d.text(), markdown: d.toMarkdown(), spans: d.marks(), blob: hex(d.encode()) });
          break;
        }
      }
    } catch (e) {
      out.push({ step: at, error: e.message });
    }
  });
  return { out, docs };
}

function runCpp(steps) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "skav-crdt-"));
  try {
    const file = path.join(dir, "script.json");
    fs.writeFileSync(file, JSON.stringify(steps));
    const text = execFileSync(tool, [file], { encoding: "utf8", maxBuffer: 1 << 28 });
    return text.split("\n").filter(Boolean).map((l) => JSON.parse(l));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function rng(seed) {
  let s = seed >>> 0 || 1;
  return (n) => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s % n;
  };
}

const PIECES = ["a", "bc", "é", "😀", "𝄞", "\n", "  ", "x\ny", "**", "漢字"];
const KINDS = [
  { type: "bold" }, { type: "italic" }, { type: "code" }, { type: "strikethrough" }, { type: "highlight" },
  { type: "comment" }, { type: "link", target: "https://example.org/skav" }, { type: "wikilink", target: "Page" },
  { type: "wikilink", target: "Page", alias: "shown" },
];

// A seeded history of three agents: splices with astral characters, marks,
// forks, past versions, decodes and merges, dumps along the way. The script
// is written while the twin runs it, so that positions fit the text.
function history(seed, steps = 160) {
  const r = rng(seed);
  const script = [{ op: "markdown", doc: "base", text: "# Title\r\n\r\nSome *text* here.\r\n" }];
  const live = new Map([["base", LiveDoc.fromMarkdown(script[0].text)]]);
  const names = ["alice", "bob", "carol"];
  for (const n of names) {
    script.push({ op: "fork", doc: "base", to: n, agent: n });
    live.set(n, live.get("base").forkAs(n));
  }
  const pick = () => names[r(names.length)];
  // A decoded document edits as "skav"; each agent goes on under its own
  // name, as two writers under one name would reuse ids.
  const agentOf = new Map(names.map((n) => [n, n]));
  let forks = 0, remembered = 0;
  for (let i = 0; i < steps; i++) {
    const name = pick();
    const d = live.get(name);
    const len = d.length();
    const roll = r(100);
    let s;
    if (roll < 45) {
      const pos = r(len + 1);
      const del = r(3) === 0 ? Math.min(len - pos, r(4)) : 0;
      s = { op: "splice", doc: name, pos, del, text: r(4) === 0 ? "" : PIECES[r(PIECES.length)] };
    } else if (roll < 55) {
      s = { op: "splice", doc: name, pos: r(len + 1), del: r(10) === 0 ? -1 : len + 1, text: "z" };
    } else if (roll < 70) {
      const start = r(len + 2);
      s = { op: r(4) === 0 ? "unmark" : "mark", doc: name, kind: KINDS[r(KINDS.length)], start, end: start + r(6) };
    } else if (roll < 82) {
      s = { op: "merge", doc: name, from: pick() };
    } else if (roll < 86 && forks < 4) {
      // The agent goes on under a name of its own.
      s = { op: "fork", doc: name, to: name, agent: `${name}${forks++}` };
      agentOf.set(name, s.agent);
    } else if (roll < 90) {
      s = { op: "remember", doc: name, as: `v${remembered++}` };
    } else if (roll < 93 && remembered > 0) {
      const v = `v${r(remembered)}`;
      s = { op: "fork_at", doc: script.find((x) => x.op === "remember" && x.as === v).doc, to: "past", agent: "past" };
      s.version = v;
    } else if (roll < 96) {
      s = { op: "decode", doc: name, to: "decoded" };
    } else {
      s = { op: "dump", doc: name };
    }
    script.push(s);
    // Keep the twin's documents in step, for the lengths.
    try {
      switch (s.op) {
        case "splice": d.spliceText(s.pos, s.del, s.text); break;
        case "mark": d.addMark(s.kind, s.start, s.end); break;
        case "unmark": d.removeMark(s.kind, s.start, s.end); break;
        case "merge": d.merge(live.get(s.from)); break;
        case "fork": live.set(s.to, d.forkAs(s.agent)); break;
        case "decode": {
          live.set(s.to, LiveDoc.fromFramed(d.encode()));
          const back = { op: "fork", doc: "decoded", to: name, agent: agentOf.get(name) };
          script.push(back);
          live.set(name, live.get("decoded").forkAs(back.agent));
          break;
        }
        case "remember": live.set(`@${s.as}`, d.version()); break;
        case "fork_at": live.set(s.to, live.get(s.doc).forkAtAs(live.get(`@${s.version}`), s.agent)); break;
      }
    } catch {
      // the same failure is expected of both sides
    }
  }
  for (const n of [...names, "past"]) script.push({ op: "dump", doc: n });
  for (const a of names) for (const b of names) script.push({ op: "merge", doc: a, from: b });
  for (const n of names) script.push({ op: "dump", doc: n });
  return script;
}

test("C++ and the twin agree on seeded random histories", { skip: !tool && "SKAV_CRDT_SCRIPT is not set" }, () => {
  for (let seed = 1; seed <= 40; seed++) {
    const script = history(seed);
    const cpp = runCpp(script);
    const { out } = runScript(script);
    assert.equal(out.length, cpp.length, `seed ${seed}: as many results`);
    for (let i = 0; i < out.length; i++) assert.deepEqual(out[i], cpp[i], `seed ${seed}, result ${i}`);
    // After merging everything both ways, the three agents hold one document.
    const last = out.slice(-3);
    assert.equal(new Set(last.map((x) => x.blob)).size, 1, `seed ${seed}: converged`);
    // Every C++ blob decodes in the twin to the same bytes.
    for (const x of cpp) if (x.blob) assert.equal(hex(LiveDoc.fromFramed(unhex(x.blob)).encode()), x.blob);
  }
});

test("the twin's merge commutes, associates and repeats harmlessly", () => {
  for (let seed = 100; seed < 120; seed++) {
    const { docs } = runScript(history(seed, 120));
    const [x, y, z] = ["alice", "bob", "carol"].map((n) => docs.get(n));
    const m = (...ds) => {
      const out = LiveDoc.fromFramed(ds[0].encode());
      for (const d of ds.slice(1)) out.merge(d);
      return out;
    };
    const xy = m(x, y), yx = m(y, x);
    assert.equal(hex(xy.encode()), hex(yx.encode()));
    assert.equal(xy.text(), yx.text());
    assert.deepEqual(xy.marks(), yx.marks());
    const left = m(xy, z), right = m(x, m(y, z));
    assert.equal(hex(left.encode()), hex(right.encode()));
    const again = m(xy, y, x, xy);
    assert.equal(hex(again.encode()), hex(xy.encode()));
  }
});

test("hostile blobs: both sides refuse the same ones with the same texts", { skip: !tool && "SKAV_CRDT_SCRIPT is not set" }, () => {
  const { out } = runScript(history(7, 120));
  const seeds = out.filter((x) => x.blob).map((x) => unhex(x.blob)).slice(-6);
  const r = rng(99);
  const script = [];
  for (const seed of seeds) {
    for (let n = 0; n < seed.length; n += 1 + r(5)) script.push({ op: "load", to: "x", hex: hex(seed.subarray(0, n)) });
    for (let k = 0; k < 150; k++) {
      const b = Uint8Array.from(seed);
      for (let e = 0; e <= r(3); e++) {
        const at = r(b.length);
        b[at] = r(2) ? b[at] ^ (1 << r(8)) : r(256);
      }
      if (r(5) === 0) b.set([0xff, 0xff, 0xff, 0xff, 0x0f].slice(0, Math.max(0, b.length - 4)), 4 + r(Math.max(1, b.length - 9)));
      script.push({ op: "load", to: "x", hex: hex(b) }, { op: "dump", doc: "x" });
    }
  }
  const cpp = runCpp(script);
  const js = runScript(script).out;
  assert.equal(js.length, cpp.length);
  for (let i = 0; i < js.length; i++) assert.deepEqual(js[i], cpp[i], `result ${i}`);
  assert.ok(cpp.some((x) => x.error) && cpp.some((x) => x.blob));
});

test("framed blob refusals carry the server's texts", () => {
  const cases = [
    [new Uint8Array(0), "framed blob too short (0 bytes)"],
    [Uint8Array.from([0x0a, 0, 0, 0, 1, 2, 3, 4]), "framed blob text_len 10 exceeds payload 4"],
    [Uint8Array.from([0, 0, 0, 0]), "load text oplog: empty log encoding"],
    [Uint8Array.from([2, 0, 0, 0, 1, 0]), "load marks oplog: empty log encoding"],
  ];
  for (const [bytes, message] of cases) assert.throws(() => LiveDoc.fromFramed(bytes), { message });
  assert.equal(hex(new LiveDoc().encode()), "0200000001000100");
  const d = LiveDoc.fromMarkdown("abc");
  assert.throws(() => d.spliceText(0, -1, ""), { message: "splice_text: del must be non-negative (got -1)" });
  assert.throws(() => d.spliceText(2, 5, ""), { message: "splice_text: range 2+5 outside text of 3 characters" });
});

test("Markdown goes through byte for byte with LF line ends", () => {
  const cases = [
    ["# Title\r\n\r\nText\r\n", "# Title\n\nText\n"],
    ["line one  \nline two\n", "line one  \nline two\n"],
    ["```\ncode\n\n\n  more\n```\n", "```\ncode\n\n\n  more\n```\n"],
    ["---\ntitle: x\n---\n**bold** [[Page|shown]]\n", "---\ntitle: x\n---\n**bold** [[Page|shown]]\n"],
    ["last line", "last line"],
    ["😀 𝄞 é\r", "😀 𝄞 é\n"],
    ["", ""],
  ];
  for (const [input, output] of cases) {
    const d = LiveDoc.fromMarkdown(input);
    assert.equal(d.toMarkdown(), output);
    assert.equal(LiveDoc.fromFramed(d.encode()).toMarkdown(), output);
  }
});

test("a merged document with concurrent inserts and deletes decodes to its own text and bytes", () => {
  // Three agents insert at one place; two delete around it.
  const small = () => {
    const base = new LiveDoc("base");
    base.spliceText(0, 0, "ac");
    const [x, y, z] = ["carol", "alice", "bob"].map((n) => base.forkAs(n));
    x.spliceText(1, 0, "3");
    y.spliceText(1, 0, "1");
    y.spliceText(0, 1, "");
    z.spliceText(1, 0, "2");
    z.spliceText(2, 1, "");
    x.merge(y);
    x.merge(z);
    return x;
  };
  // Millions of characters, so that the runs' keys span three digits of
  // the sort.
  const n = 3000000, p = 2900000, q = 2000000;
  const long = Array.from({ length: n }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
  const large = () => {
    const a = new LiveDoc("a");
    a.spliceText(0, 0, long);
    const b = a.forkAs("b");
    a.spliceText(p, 0, "A");
    b.spliceText(p, 0, "B");
    b.spliceText(q, 0, "D");
    b.spliceText(10, 0, "C");
    b.spliceText(5, 3, "");
    a.merge(b);
    return a;
  };
  const cases = [
    [small, "123"],
    [large, long.slice(0, 5) + long.slice(8, 10) + "C" + long.slice(10, q) + "D" + long.slice(q, p) + "AB" + long.slice(p)],
  ];
  for (const [make, text] of cases) {
    const d = make();
    assert.equal(d.text(), text);
    const back = LiveDoc.fromFramed(d.encode());
    assert.ok(back.text() === text, "the decoded text");
    assert.equal(hex(back.encode()), hex(d.encode()));
  }
});
