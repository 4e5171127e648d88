// Drives one pairing between two skav processes as an operator would: the
// grantor runs with piped standard input and output; once it has printed
// its handshake, the grantee runs with that handshake, and its three lines
// are pasted into the grantor's standard input.
//
// argv[2] is a JSON object: {skav, grantor: {dir, args}, grantee: {dir, args},
// json (both sides in JSON output), paste: "as-printed" | "crlf" |
// "first-only" | "wrong-tag"}. Prints {grantor, grantee} with each side's
// stdout, stderr and exit code.
const { spawn, spawnSync } = require("child_process");

const cfg = JSON.parse(process.argv[2]);
// The runs see no SKAV_* variable of whoever started the test.
const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("SKAV_")));
const fmtArgs = cfg.json ? ["--json"] : ["-f", "table"];
const grantor = spawn(cfg.skav, ["-d", cfg.grantor.dir, ...fmtArgs, "cap", "pair", ...cfg.grantor.args], {
  stdio: ["pipe", "pipe", "pipe"],
  env,
});
let out = "";
let err = "";
let pasted = false;
let grantee = null;
grantor.stdout.on("data", (d) => {
  out += d.toString();
  if (!pasted && (cfg.json ? out.includes("\n") : out.includes("3. peer HMAC tag"))) {
    pasted = true;
    paste();
  }
});
grantor.stderr.on("data", (d) => (err += d.toString()));
grantor.on("close", (code) => {
  console.log(JSON.stringify({ grantor: { stdout: out, stderr: err, code }, grantee }));
});

function handshakeOf(text) {
  if (cfg.json) return JSON.parse(text.split("\n")[0]).handshake_b64;
  const lines = text.split("\n");
  return lines[lines.findIndex((l) => l.startsWith("Handshake message")) + 1].trim();
}

function paste() {
  const r = spawnSync(
    cfg.skav,
    ["-d", cfg.grantee.dir, ...fmtArgs, "cap", "pair", "--grantee", "--peer", handshakeOf(out), ...cfg.grantee.args],
    { encoding: "utf8", env },
  );
  grantee = { stdout: r.stdout, stderr: r.stderr, code: r.status };
  let lines;
  if (cfg.json && r.status === 0) {
    const v = JSON.parse(r.stdout);
    lines = [v.handshake_b64, v.pubkey_b64, v.hmac_b64];
  } else {
    lines = r.stdout.split("\n").filter((l) => l.startsWith("    "));
  }
  if (cfg.paste === "wrong-tag" && lines.length === 3) {
    // Another valid 32-byte tag.
    lines[2] = Buffer.alloc(32, 7).toString("base64").replace(/=+$/, "");
  }
  if (cfg.paste === "first-only") {
    grantor.stdin.end(lines[0] + "\n");
  } else if (cfg.paste === "crlf") {
    grantor.stdin.end(lines.map((l) => l + "\r\n").join(""));
  } else {
    grantor.stdin.end(lines.map((l) => l + "\n").join(""));
  }
}
