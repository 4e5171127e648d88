// `skav mcp --transport http` against the official SDK's
// StreamableHTTPClientTransport and raw requests: sessions, the health
// probe, the bearer check of delegated tokens (minted here with Node's
// Ed25519 and by `skav delegate`), the confinement of a token to its tools
// and pages, and the Host and Origin guards. SKAV_BINARY names the program.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const skav = process.env.SKAV_BINARY;
assert.ok(skav, 'SKAV_BINARY must name the built skav');

const temps = [];
after(() => { for (const t of temps) fs.rmSync(t, { recursive: true, force: true }); });

function tempdir(prefix) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  temps.push(d);
  return d;
}

// A public folder whose Home links a secret page outside it; the secret
// page links back, holds a rule block, and has a name close to a public one.
function fixture() {
  const root = tempdir('skav-mcp-http-');
  const write = (rel, text) => {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), text);
  };
  write('pub/Home.md', '# Home\n\nSee [[Secret]] and [[Other]]; carrots grow here.\n');
  write('pub/Other.md', '# Other\n\nBack to [[Home]]. Carrots again.\n');
  write('pub/Secrets Public.md', '# Secrets Public\n\nNothing hidden.\n');
  write('Secret.md', '# Secret\n\nclassified carrots [[Home]] [[Other]]\n\n```tvl\n(given (classified launch))\n```\n');
  return root;
}

const b64url = (buf) => Buffer.from(buf).toString('base64url');

function keypair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  return { pub: publicKey.export({ format: 'jwk' }).x, privateKey };
}

function mint(key, claims, header = { alg: 'EdDSA', typ: 'JWT' }) {
  const input = `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(claims))}`;
  return `${input}.${b64url(crypto.sign(null, Buffer.from(input), key.privateKey))}`;
}

const now = () => Math.floor(Date.now() / 1000);
const claimsOf = (iss, extra = {}) => ({ iss, sub: 'skav-mcp', aud: '', iat: now(), exp: 0, ...extra });

// Starts the server and reads its port from the listening line.
async function start(dir, args = [], env = process.env) {
  const child = spawn(skav, ['mcp', '--transport', 'http', '--port', '0', '--dir', dir, ...args],
    { stdio: ['ignore', 'ignore', 'pipe'], env });
  let stderr = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const line = await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      stderr += d;
      const m = stderr.match(/^skav-mcp listening on .*\n/m);
      if (m) resolve(m[0]);
    });
    exited.then(() => reject(new Error(`skav mcp ended early: ${stderr}`)));
  });
  const port = Number(line.match(/:(\d+) {2}\(/)[1]);
  return {
    port, line, child, exited, url: `http://127.0.0.1:${port}`,
    stop: async () => { child.kill('SIGTERM'); return exited; },
  };
}

const initBody = (id = 1) => JSON.stringify({ jsonrpc: '2.0', id, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });
const jsonHeaders = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };

async function post(server, body, headers = {}) {
  const r = await fetch(`${server.url}/mcp`, { method: 'POST', headers: { ...jsonHeaders, ...headers }, body });
  const text = await r.text();
  return { status: r.status, headers: r.headers, text, json: text ? JSON.parse(text) : null };
}

// A request through node:http, which sends header bytes as given (fetch
// refuses some of them) and any Host.
function raw(server, { method = 'GET', pathname = '/mcp', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, method, path: pathname, headers }, (res) => {
      let text = '';
      res.setEncoding('latin1');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

async function sdkClient(server, token) {
  const requestInit = token ? { headers: { Authorization: `Bearer ${token}` } } : {};
  const transport = new StreamableHTTPClientTransport(new URL(`${server.url}/mcp`), { requestInit });
  const client = new Client({ name: 'skav-http-tests', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

const resultText = (r) => {
  assert.equal(r.content.length, 1);
  return r.content[0].text;
};

test('/health counts the pages as the status tool does, with two files of one page name', async () => {
  const vault = fixture();
  fs.mkdirSync(path.join(vault, 'old'), { recursive: true });
  fs.writeFileSync(path.join(vault, 'old', 'Home.md'), '# Home\n\nAn older copy.\n');
  const server = await start(vault);
  try {
    const { client, transport } = await sdkClient(server);
    const status = JSON.parse(resultText(await client.callTool({ name: 'status', arguments: {} })));
    const health = await (await fetch(`${server.url}/health`)).json();
    assert.equal(status.page_count, 4);
    assert.equal(health.vault_pages, status.page_count);
    await transport.terminateSession();
  } finally {
    await server.stop();
  }
});

test('two SDK sessions at once list and call tools; /health answers; DELETE ends a session', async () => {
  const vault = fixture();
  const server = await start(vault);
  try {
    assert.equal(server.line, `skav-mcp listening on http://127.0.0.1:${server.port}  (MCP at /mcp, health at /health)\n`);
    const [a, b] = await Promise.all([sdkClient(server), sdkClient(server)]);
    assert.notEqual(a.transport.sessionId, b.transport.sessionId);
    assert.match(a.transport.sessionId, /^[0-9a-f]{32}$/);
    const [ta, tb] = await Promise.all([a.client.listTools(), b.client.listTools()]);
    assert.equal(ta.tools.length, 9);
    assert.deepEqual(ta, tb);
    const [ga, gb] = await Promise.all([
      a.client.callTool({ name: 'get', arguments: { page: 'home' } }),
      b.client.callTool({ name: 'get', arguments: { page: 'secret' } })]);
    assert.equal(JSON.parse(resultText(ga)).page, 'Home');
    assert.equal(JSON.parse(resultText(gb)).page, 'Secret');
    const status = JSON.parse(resultText(await a.client.callTool({ name: 'status', arguments: {} })));
    assert.equal(status.transport, 'http');

    // The SDK client holds its session's event stream open: one per session.
    const streamOf = (sid, signal) =>
      fetch(`${server.url}/mcp`, { headers: { accept: 'text/event-stream', 'mcp-session-id': sid }, signal });
    assert.equal((await streamOf(a.transport.sessionId)).status, 409);
    const sid = (await post(server, initBody())).headers.get('mcp-session-id');
    const ac = new AbortController();
    const sse = await streamOf(sid, ac.signal);
    assert.equal(sse.status, 200);
    assert.equal(sse.headers.get('content-type'), 'text/event-stream');
    const first = await sse.body.getReader().read();
    assert.match(new TextDecoder().decode(first.value), /^retry: 3000\n\n/);
    ac.abort();
    // Once the client has gone, the session may stream again.
    let reopened = 409;
    for (let i = 0; i < 50 && reopened === 409; ++i) {
      await new Promise((r) => setTimeout(r, 20));
      const c = new AbortController();
      reopened = (await streamOf(sid, c.signal)).status;
      c.abort();
    }
    assert.equal(reopened, 200);

    const health = await fetch(`${server.url}/health`);
    assert.equal(health.status, 200);
    const h = await health.json();
    assert.deepEqual(Object.keys(h), ['server', 'status', 'uptime_seconds', 'vault_pages', 'version']);
    assert.deepEqual({ ...h, uptime_seconds: 0 },
      { server: 'skav-mcp', status: 'ok', uptime_seconds: 0, vault_pages: 4, version: '0.6.1' });
    assert.equal((await fetch(`${server.url}/health`, { method: 'HEAD' })).status, 200);
    assert.equal((await fetch(`${server.url}/health`, { method: 'POST' })).status, 405);
    assert.equal((await fetch(`${server.url}/nowhere`)).status, 404);

    const ended = b.transport.sessionId;
    await b.transport.terminateSession();
    const again = await post(server, JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/list' }),
      { 'mcp-session-id': ended });
    assert.equal(again.status, 404);
    await a.client.close();
    await b.client.close();
  } finally {
    await server.stop();
  }
});

test('sessions, versions and bodies: the answers the transport fixes', async () => {
  const vault = fixture();
  const server = await start(vault);
  try {
    const init = await post(server, initBody());
    assert.equal(init.status, 200);
    assert.equal(init.headers.get('content-type'), 'application/json');
    const sid = init.headers.get('mcp-session-id');
    assert.match(sid, /^[0-9a-f]{32}$/);
    assert.equal(init.json.result.protocolVersion, '2025-06-18');

    const list = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
    const note = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' });
    const cases = [
      ['a notification', note, { 'mcp-session-id': sid }, 202],
      ['no session id', list, {}, 400],
      ['an unknown session', list, { 'mcp-session-id': 'f'.repeat(32) }, 404],
      ['a second initialize in a session', initBody(3), { 'mcp-session-id': sid }, 400],
      ['protocol version 2025-06-18', list, { 'mcp-session-id': sid, 'mcp-protocol-version': '2025-06-18' }, 200],
      ['protocol version 2025-03-26', list, { 'mcp-session-id': sid, 'mcp-protocol-version': '2025-03-26' }, 200],
      ['an unknown protocol version', list, { 'mcp-session-id': sid, 'mcp-protocol-version': '2024-01-01' }, 400],
      ['a body that is not JSON', '{', { 'mcp-session-id': sid }, 400],
    ];
    for (const [what, body, headers, status] of cases) {
      const r = await post(server, body, headers);
      assert.equal(r.status, status, what);
      if (status === 202) assert.equal(r.text, '', what);
    }
    // A body over 4 MiB is refused from its length, before it is read.
    const head = await new Promise((resolve, reject) => {
      const s = net.connect(server.port, '127.0.0.1', () => s.write(
        `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nMcp-Session-Id: ${sid}\r\n` +
        `Content-Length: ${(4 << 20) + 1}\r\n\r\n{`));
      let got = '';
      s.on('data', (d) => { got += d; if (got.includes('\r\n')) { s.destroy(); resolve(got); } });
      s.on('error', reject);
    });
    assert.match(head, /^HTTP\/1\.1 413 /);
    const fits = await post(server, JSON.stringify({ jsonrpc: '2.0', id: 4, method: 'ping', params: { pad: 'x'.repeat(3 << 20) } }),
      { 'mcp-session-id': sid });
    assert.equal(fits.status, 200);
    const del = await fetch(`${server.url}/mcp`, { method: 'DELETE', headers: { 'mcp-session-id': sid } });
    assert.equal(del.status, 200);
    assert.equal((await post(server, list, { 'mcp-session-id': sid })).status, 404);
    assert.equal((await fetch(`${server.url}/mcp`, { method: 'DELETE', headers: { 'mcp-session-id': sid } })).status, 404);
  } finally {
    await server.stop();
  }
});

// A body over the limit is answered 413 with the JSON-RPC error the stdio
// transport gives a line over its limit, also to a client that writes the
// whole body before it reads.
test('bodies over the limit: 413 with a JSON-RPC error, whatever their size', async () => {
  const vault = fixture();
  const server = await start(vault);
  const tooLarge = { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'message too large' } };
  const dir = tempdir('skav-mcp-bodies-');
  try {
    for (const mb of [9, 50]) {
      const file = path.join(dir, `${mb}.json`);
      fs.writeFileSync(file, Buffer.alloc(mb * 1000 * 1000, 'a'));
      // Expect: off, so that curl sends the body rather than waiting for a 100.
      const r = spawnSync('curl', ['-sS', '-o', '-', '-w', '\n%{http_code}', '-H', 'Expect:', '-H',
        'Content-Type: application/json', '--data-binary', `@${file}`, `${server.url}/mcp`], { encoding: 'utf8' });
      const lines = r.stdout.split('\n');
      assert.equal(lines.at(-1), '413', `${mb} MB: ${r.stderr}`);
      assert.deepEqual(JSON.parse(lines.slice(0, -1).join('\n')), tooLarge, `${mb} MB`);

      const answer = await new Promise((resolve, reject) => {
        const body = Buffer.alloc(mb * 1000 * 1000, 'a');
        const s = net.connect(server.port, '127.0.0.1', () => {
          s.write(`POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n` +
            `Content-Length: ${body.length}\r\n\r\n`);
          // The answer is read only once the whole body is written.
          s.write(body, () => s.on('data', (d) => { got += d; }));
        });
        let got = '';
        s.on('end', () => resolve(got));
        s.on('error', (e) => reject(new Error(`${mb} MB written in full: ${e.message}, after '${got}'`)));
      });
      assert.match(answer, /^HTTP\/1\.1 413 /, `${mb} MB`);
      assert.deepEqual(JSON.parse(answer.slice(answer.indexOf('\r\n\r\n') + 4)), tooLarge, `${mb} MB`);
    }
  } finally {
    await server.stop();
  }
});

test('a port another server holds: the message serve gives', async () => {
  const vault = fixture();
  const server = await start(vault);
  try {
    for (const command of [['mcp', '--transport', 'http'], ['serve']]) {
      const r = spawnSync(skav, ['--format', 'table', '-d', vault, ...command, '--port', String(server.port)],
        { encoding: 'utf8', timeout: 30000 });
      assert.equal(r.status, 1, command[0]);
      assert.equal(r.stderr, `Error: port ${server.port} is in use (another server?): choose one with --port\n`,
        command[0]);
    }
  } finally {
    await server.stop();
  }
});

test('Host and Origin: a rebound name or a foreign page is refused before anything else', async () => {
  const vault = fixture();
  const key = keypair();
  const server = await start(vault, ['--allowed-issuer', `alice:${key.pub}`]);
  try {
    const cases = [
      ['Host evil.example:3100', { host: 'evil.example:3100' }, '/health', 403],
      ['Host evil.example:3100 on /mcp', { host: 'evil.example:3100' }, '/mcp', 403],
      ['Origin http://evil.example', { origin: 'http://evil.example' }, '/health', 403],
      ['Origin null', { origin: 'null' }, '/health', 403],
      ['Host localhost', { host: `localhost:${server.port}` }, '/health', 200],
      ['Host [::1]', { host: '[::1]:1' }, '/health', 200],
      ['Origin of loopback', { origin: 'http://localhost:5173' }, '/health', 200],
      ['Origin equal to the Host', { origin: `http://127.0.0.1:${server.port}` }, '/health', 200],
    ];
    for (const [what, headers, pathname, status] of cases) {
      const r = await raw(server, { pathname, headers });
      assert.equal(r.status, status, what);
      if (status === 403) assert.equal(JSON.parse(r.text).error, 'forbidden', what);
    }
  } finally {
    await server.stop();
  }
});

test('the bearer check: the 401 table, and tokens that pass', async () => {
  const vault = fixture();
  const alice = keypair();
  const stranger = keypair();
  // A collaborator whose recovery key signs `skav delegate` tokens: their
  // `iss` is that key, which the issuer map holds too.
  const config = tempdir('skav-mcp-config-');
  const phrase = spawnSync('/usr/bin/python3', ['-c',
    "from mnemonic import Mnemonic; print(Mnemonic('english').generate(128))"], { encoding: 'utf8' }).stdout.trim();
  const delegated = spawnSync(skav, ['delegate', '--mnemonic', '-', '--dir', vault], {
    encoding: 'utf8', input: `${phrase}\n`, env: { ...process.env, XDG_CONFIG_HOME: config } });
  assert.equal(delegated.status, 0, delegated.stderr);
  const delegateToken = delegated.stdout.trim();
  const delegateIss = JSON.parse(Buffer.from(delegateToken.split('.')[1], 'base64url')).iss;
  fs.mkdirSync(path.join(vault, '.skav/users/carol'), { recursive: true });
  fs.writeFileSync(path.join(vault, '.skav/users/carol/profile.json'), JSON.stringify({
    id: 'carol', name: 'Carol', created_at: '2026-01-01T00:00:00Z', invited_by: null, owner: false,
    credentials: [], recovery_pubkey: delegateIss }));

  const server = await start(vault, ['--allowed-issuer', `alice:${alice.pub}`]);
  try {
    assert.match(server.line, /health at \/health, auth required\)\n$/);
    const fixed = 'missing or malformed bearer token';
    const good = mint(alice, claimsOf('alice'));
    const [h, p] = good.split('.');
    const rows = [
      ['no header', null, fixed],
      ['bearer x', 'bearer x', fixed],
      ['Bearer alone', 'Bearer', fixed],
      ['a 0x80 byte', `Bearer ${good}\x80`, fixed],
      // HTTP drops the blanks that end a field value, so this is "Bearer".
      ['Bearer and a blank', 'Bearer ', fixed],
      ['Bearer and one piece', 'Bearer x', 'access denied: malformed JWT: expected header.payload.signature'],
      ['HS256', `Bearer ${mint(alice, claimsOf('alice'), { alg: 'HS256', typ: 'JWT' })}`,
        'access denied: JWT alg must be EdDSA, got HS256'],
      ['four pieces', `Bearer ${good}.x`, /^access denied: JWT signature base64 error: /],
      ['unknown issuer', `Bearer ${mint(stranger, claimsOf('bob'))}`, 'access denied: unknown issuer: bob'],
      ['bad signature', `Bearer ${h}.${p}.${b64url(Buffer.alloc(64, 7))}`,
        /^access denied: JWT signature verification failed: /],
      ['a stranger signing as alice', `Bearer ${mint(stranger, claimsOf('alice'))}`,
        /^access denied: JWT signature verification failed: /],
      ['expired', `Bearer ${mint(alice, claimsOf('alice', { exp: now() - 5 }))}`, /^access denied: JWT expired at \d+$/],
    ];
    for (const [what, auth, reason] of rows) {
      const headers = { 'content-type': 'application/json', ...(auth === null ? {} : { authorization: auth }) };
      const r = await raw(server, { method: 'POST', headers, body: initBody() });
      assert.equal(r.status, 401, what);
      assert.equal(r.headers['content-type'], 'application/json', what);
      const body = JSON.parse(r.text);
      assert.deepEqual(Object.keys(body), ['error', 'reason'], what);
      assert.equal(body.error, 'unauthorized', what);
      if (typeof reason === 'string') assert.equal(body.reason, reason, what);
      else assert.match(body.reason, reason, what);
    }
    // GET and DELETE sit behind the same check; /health never does.
    assert.equal((await raw(server, { headers: { accept: 'text/event-stream' } })).status, 401);
    assert.equal((await raw(server, { method: 'DELETE' })).status, 401);
    assert.equal((await raw(server, { pathname: '/health' })).status, 200);

    for (const [what, token] of [
      ['exp now', mint(alice, claimsOf('alice', { exp: now() + 1 }))],
      ['exp 0', good],
      ['a skav delegate token', delegateToken],
    ]) {
      const r = await post(server, initBody(), { authorization: `Bearer ${token}` });
      assert.equal(r.status, 200, what);
    }
    // A valid session still needs the token on every request.
    const init = await post(server, initBody(), { authorization: `Bearer ${good}` });
    const sid = init.headers.get('mcp-session-id');
    const list = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
    assert.equal((await post(server, list, { 'mcp-session-id': sid })).status, 401);
    assert.equal((await post(server, list, { 'mcp-session-id': sid, authorization: `Bearer ${good}` })).status, 200);
  } finally {
    await server.stop();
  }

  // --insecure drops the bearer requirement, never the guards.
  const open = await start(vault, ['--allowed-issuer', `alice:${alice.pub}`, '--insecure']);
  try {
    assert.doesNotMatch(open.line, /auth required/);
    assert.equal((await post(open, initBody())).status, 200);
    assert.equal((await raw(open, { pathname: '/health', headers: { host: 'evil.example:3100' } })).status, 403);
  } finally {
    await open.stop();
  }
});

test('a skav delegate token passes under --allowed-issuer me:<its key>, and lists only its two tools', async () => {
  const vault = fixture();
  const config = tempdir('skav-mcp-config-');
  const phrase = spawnSync('/usr/bin/python3', ['-c',
    "from mnemonic import Mnemonic; print(Mnemonic('english').generate(128))"], { encoding: 'utf8' }).stdout.trim();
  const delegated = spawnSync(skav, ['delegate', '--tools', 'get,links', '--mnemonic', '-', '--dir', vault], {
    encoding: 'utf8', input: `${phrase}\n`, env: { ...process.env, XDG_CONFIG_HOME: config } });
  assert.equal(delegated.status, 0, delegated.stderr);
  const token = delegated.stdout.trim();
  const claims = JSON.parse(Buffer.from(token.split('.')[1], 'base64url'));
  assert.deepEqual(claims.tools, ['get', 'links']);
  const alice = keypair();
  const server = await start(vault, ['--allowed-issuer', `me:${claims.iss}`, '--allowed-issuer', `alice:${alice.pub}`]);
  try {
    const { client, transport } = await sdkClient(server, token);
    assert.deepEqual((await client.listTools()).tools.map((t) => t.name), ['get', 'links']);
    assert.equal((await client.callTool({ name: 'get', arguments: { page: 'Home' } })).isError, false);
    const refused = await client.callTool({ name: 'search', arguments: { query: 'carrots' } });
    assert.deepEqual([refused.isError, resultText(refused)],
      [true, "access denied: tool 'search' is not permitted by this token"]);
    await transport.terminateSession();
    // A hand-made token of two other tools lists those two, in catalogue order.
    const other = await sdkClient(server, mint(alice, claimsOf('alice', { tools: ['status', 'search'] })));
    assert.deepEqual((await other.client.listTools()).tools.map((t) => t.name), ['search', 'status']);
    await other.transport.terminateSession();
  } finally {
    await server.stop();
  }
});

test('a token\'s tools and scope: nothing outside pub/ leaks through any tool or resource', async () => {
  const vault = fixture();
  const alice = keypair();
  const server = await start(vault, ['--allowed-issuer', `alice:${alice.pub}`]);
  try {
    const onlyGet = await sdkClient(server, mint(alice, claimsOf('alice', { tools: ['get'] })));
    const refused = await onlyGet.client.callTool({ name: 'search', arguments: { query: 'carrots' } });
    assert.equal(refused.isError, true);
    assert.equal(resultText(refused), "access denied: tool 'search' is not permitted by this token");
    assert.equal((await onlyGet.client.callTool({ name: 'get', arguments: { page: 'Home' } })).isError, false);
    assert.equal((await onlyGet.client.listResources()).resources.length, 4);
    await onlyGet.client.close();

    const noGet = await sdkClient(server, mint(alice, claimsOf('alice', { tools: ['search'] })));
    assert.deepEqual((await noGet.client.listResources()).resources, []);
    await assert.rejects(noGet.client.readResource({ uri: 'skav://vault/pages/Home' }),
      (e) => e.code === -32602 && /access denied: resources need the get tool/.test(e.message));
    await noGet.client.close();

    const { client } = await sdkClient(server, mint(alice, claimsOf('alice', { scope: ['pub/**'] })));
    const call = async (name, args) => {
      const r = await client.callTool({ name, arguments: args });
      const t = resultText(r);
      assert.ok(!t.includes('classified'), `${name} returned the secret page's text`);
      assert.ok(!t.includes('Secret.md'), `${name} named the secret page's file`);
      return { isError: r.isError, text: t, json: r.isError ? null : JSON.parse(t) };
    };
    const notSecret = (names, what) => assert.ok(!names.includes('Secret'), `${what}: ${names}`);

    assert.deepEqual(await call('get', { page: 'Secret' }).then((r) => [r.isError, r.text]),
      [true, 'page not found: Secret; did you mean: Secrets Public']);
    assert.equal((await call('get', { page: 'e' })).text,
      'page not found: e; did you mean: Home, Other, Secrets Public');
    const search = (await call('search', { query: 'carrots', limit: 2 })).json;
    assert.deepEqual(search.results.map((r) => r.page).sort(), ['Home', 'Other']);
    assert.equal(search.count, 2);
    const links = (await call('links', { page: 'Home' })).json;
    assert.deepEqual(links.links.map((l) => [l.target, l.exists]).sort(), [['Other', true], ['Secret', false]]);
    notSecret((await call('backlinks', { page: 'Home' })).json.backlinks.map((l) => l.source), 'backlinks');
    assert.equal((await call('backlinks', { page: 'Home' })).json.count, 1);
    assert.equal((await call('backlinks', { page: 'Secret' })).isError, true);
    assert.equal((await call('path', { from: 'Other', to: 'Secret' })).isError, true);
    const route = (await call('path', { from: 'Other', to: 'Home' })).json;
    assert.deepEqual(route.path, ['Other', 'Home']);
    const similar = (await call('similar', { query: 'Secret', threshold: 64, limit: 100 })).json;
    notSecret(similar.results.map((r) => r.page), 'similar');
    assert.equal(similar.count, 3);
    const check = (await call('check', {})).json;
    notSecret(check.orphans.map((o) => o.page), 'orphans');
    notSecret(check.dead_links.map((d) => d.source), 'dead link sources');
    assert.equal(check.stats.pages, 3);
    assert.equal(check.orphan_count, check.orphans.length);
    const status = (await call('status', {})).json;
    assert.equal(status.page_count, 3);
    notSecret(status.most_linked.map((m) => m.page), 'most linked');
    const reason = (await call('reason', {})).json;
    assert.equal(reason.summary.fact_count, 0);
    assert.equal((await call('reason', { files: ['Secret'] })).json.summary.source_file_count, 0);

    const resources = (await client.listResources()).resources.map((r) => r.name);
    assert.deepEqual(resources, ['Home', 'Other', 'Secrets Public']);
    await assert.rejects(client.readResource({ uri: 'skav://vault/pages/Secret' }),
      (e) => e.code === -32602 && e.message.includes('page not found: Secret'));
    const home = await client.readResource({ uri: 'skav://vault/pages/home' });
    assert.match(home.contents[0].text, /carrots grow here/);
    await client.close();
  } finally {
    await server.stop();
  }
});

test('a collaborator\'s token reads no page the access policy denies them', async () => {
  const vault = fixture();
  const alice = keypair();
  fs.mkdirSync(path.join(vault, '.skav/users/alice'), { recursive: true });
  fs.writeFileSync(path.join(vault, '.skav/users/alice/profile.json'), JSON.stringify({
    id: 'alice', name: 'Alice', created_at: '2026-01-01T00:00:00Z', invited_by: null, owner: false,
    credentials: [], recovery_pubkey: alice.pub }));
  fs.mkdirSync(path.join(vault, '.skav/collab'), { recursive: true });
  fs.writeFileSync(path.join(vault, '.skav/collab/access.tvl'),
    '(normally no-alice (authenticated "alice") (not (can-read "alice" "pub/other")))\n' +
    '(prefer no-alice r-default-read)\n');
  const server = await start(vault);
  try {
    assert.match(server.line, /auth required/);
    for (const iss of ['alice', alice.pub]) {
      const { client } = await sdkClient(server, mint(alice, claimsOf(iss, { scope: ['pub/**'] })));
      const names = (await client.listResources()).resources.map((r) => r.name);
      assert.deepEqual(names, ['Home', 'Secrets Public'], iss);
      const got = await client.callTool({ name: 'get', arguments: { page: 'Other' } });
      assert.equal(got.isError, true, iss);
      await client.close();
    }
  } finally {
    await server.stop();
  }
});

// For a token whose collaborator may not read "secret", the link reports
// count as in a twin vault without Secret.md: the spellings of its name
// are dead names of their own, not one page's links. Both modes, both
// forms of a collaborator's token.
test('a token kept from a page counts its links as the twin vault without it does', async () => {
  const alice = keypair();
  const make = (withSecret, mode) => {
    const root = tempdir('skav-mcp-twin-');
    const write = (rel, text) => {
      fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
      fs.writeFileSync(path.join(root, rel), text);
    };
    write('Home.md', '# Home\n\n[[secret]], [[Secret|the secret]], ![[secret]] and [[Other]].\n');
    write('Other.md', '# Other\n\nBack to [[Home]] and [[SECRET#Top]].\n');
    if (withSecret) write('Secret.md', '# Secret\n\nclassified [[Home]]\n');
    write('.skav/users/alice/profile.json', JSON.stringify({
      id: 'alice', name: 'Alice', created_at: '2026-01-01T00:00:00Z', invited_by: null, owner: false,
      credentials: [], recovery_pubkey: alice.pub }));
    write('.skav/collab/access.tvl', `(given (visibility-mode ${mode}))\n` +
      '(normally no-secret (authenticated "alice") (not (can-read "alice" "secret")))\n' +
      '(prefer no-secret r-default-read)\n' +
      (mode === 'mixed' ? '(given (hidden-from "alice" "secret"))\n' : ''));
    return root;
  };
  const calls = [
    ['links', { page: 'Home' }], ['links', { page: 'Other' }], ['backlinks', { page: 'Home' }],
    ['check', {}], ['check', { category: 'dead_links' }], ['path', { from: 'Other', to: 'Home' }],
  ];
  const answers = async (root, iss) => {
    const server = await start(root);
    try {
      const { client } = await sdkClient(server, mint(alice, claimsOf(iss)));
      const out = [];
      for (const [name, args] of calls) out.push(resultText(await client.callTool({ name, arguments: args })));
      const status = JSON.parse(resultText(await client.callTool({ name: 'status', arguments: {} })));
      out.push(JSON.stringify([status.dead_links, status.link_count, status.orphans, status.page_count]));
      await client.close();
      return out.map((t) => t.split(root).join('ROOT'));
    } finally {
      await server.stop();
    }
  };
  for (const mode of ['hidden', 'mixed']) {
    const withPage = make(true, mode);
    const twin = make(false, mode);
    for (const iss of ['alice', alice.pub]) {
      const seen = await answers(withPage, iss);
      assert.deepEqual(seen, await answers(twin, iss), `${mode} ${iss}`);
      const home = JSON.parse(seen[0]);
      assert.deepEqual(home.links.map((l) => [l.target, l.exists]).sort(),
        [['Other', true], ['Secret', false], ['secret', false]], `${mode} ${iss}`);
    }
  }
});

test('1,100 sessions: the oldest ends, memory stays bounded', async () => {
  const vault = fixture();
  // A sanitized build holds freed memory back to catch late uses of it,
  // which reads here as growth; this server reuses it at once, as any
  // other build does (the options mean nothing to a build without it).
  const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0:thread_local_quarantine_size_kb=0'].filter(Boolean).join(':');
  const server = await start(vault, [], { ...process.env, ASAN_OPTIONS: asan });
  const rss = () => Number(fs.readFileSync(`/proc/${server.child.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
  try {
    const ids = [];
    const open = async (n) => {
      for (let i = 0; i < n; i += 50) {
        const batch = await Promise.all(Array.from({ length: Math.min(50, n - i) }, () => post(server, initBody())));
        for (const r of batch) ids.push(r.headers.get('mcp-session-id'));
      }
    };
    await open(1100);
    const list = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' });
    assert.equal((await post(server, list, { 'mcp-session-id': ids[0] })).status, 404);
    assert.equal((await post(server, list, { 'mcp-session-id': ids[1099] })).status, 200);
    const before = rss();
    await open(3000);
    const grown = rss() - before;
    assert.ok(grown < 16 * 1024, `resident memory grew by ${grown} KiB over 3,000 more sessions`);
    assert.equal((await post(server, list, { 'mcp-session-id': ids[1099] })).status, 404);
  } finally {
    await server.stop();
  }
});

test('SIGTERM ends the HTTP server by the signal', async () => {
  const vault = fixture();
  const server = await start(vault);
  assert.deepEqual(await server.stop(), { code: null, signal: 'SIGTERM' });
});
