// `skav mcp` against real MCP clients: the official SDK's Client over its
// StdioClientTransport, and a raw line client for the protocol edges the
// SDK hides. SKAV_BINARY names the built program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const skav = process.env.SKAV_BINARY;
assert.ok(skav, 'SKAV_BINARY must name the built skav');

function fixture() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'skav-mcp-'));
  const write = (rel, text) => {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), text);
  };
  write('Index.md', '# Index\n\nSee [[Food]], [[Missing]] and [[My Page|mine]].\n');
  write('Food.md', '# Food\n\nCarrots and [[Index]].\n');
  write('Buffoon.md', '# Buffoon\n\nA clown of the garden.\n');
  write('foobar.md', '# foobar\n');
  write('My Page.md', 'My page text.\n');
  write('Beta.md', 'beta\n');
  write('alpha.md', 'alpha\n');
  write('Rules.md', '# Rules\n\n```tvl\n(given (bird tweety))\n(normally r1 (bird ?x) (flies ?x))\n```\n');
  return root;
}

const vault = fixture();
process.on('exit', () => fs.rmSync(vault, { recursive: true, force: true }));

async function connect(dir = vault) {
  const transport = new StdioClientTransport({ command: skav, args: ['mcp', '--dir', dir], stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (d) => { stderr += d; });
  const client = new Client({ name: 'skav-tests', version: '1.0.0' });
  await client.connect(transport);
  // The child itself, to see how it ends (the transport keeps it private).
  const child = transport._process;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return { client, exited, stderr: () => stderr };
}

function cli(...args) {
  const r = spawnSync(skav, ['--json', '-d', vault, ...args], { encoding: 'utf8' });
  return { status: r.status, json: r.stdout ? JSON.parse(r.stdout) : null, stderr: r.stderr };
}

const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

const expectedSchemas = {
  get: { properties: { page: { description: 'Page name (case-insensitive, partial match OK)', type: 'string' } },
    required: ['page'], type: 'object' },
  search: { properties: {
    limit: { default: 20, description: 'Max results (1-100)', type: 'integer' },
    mode: { default: 'fulltext', description: 'Search mode: fulltext (default), semantic, or hybrid', type: 'string' },
    query: { description: 'Search query', type: 'string' } }, required: ['query'], type: 'object' },
  links: { properties: { page: { description: 'Page name', type: 'string' } }, required: ['page'], type: 'object' },
  backlinks: { properties: { page: { description: 'Page name', type: 'string' } }, required: ['page'], type: 'object' },
  path: { properties: {
    from: { description: 'Source page', type: 'string' },
    max_depth: { default: 10, description: 'Maximum hops (1-20)', type: 'integer' },
    to: { description: 'Target page', type: 'string' } }, required: ['from', 'to'], type: 'object' },
  similar: { properties: {
    limit: { default: 20, description: 'Max results (1-100)', type: 'integer' },
    query: { description: 'Query string', type: 'string' },
    threshold: { default: 10, description: 'Max Hamming distance (0-64)', type: 'integer' } },
  required: ['query'], type: 'object' },
  check: { properties: { category: { default: 'all', description: 'Filter: all (default), dead_links, or orphans',
    type: 'string' } }, type: 'object' },
  status: { properties: {}, type: 'object' },
  reason: { properties: {
    files: { default: [], description: 'Page names to scope reasoning to (empty = all)', items: { type: 'string' },
      type: 'array' },
    query: { default: '', description: 'TVL query to evaluate', type: 'string' } }, type: 'object' },
};

test('the SDK client initialises, lists the nine tools and closes skav cleanly', async () => {
  const { client, exited, stderr } = await connect();
  assert.deepEqual(client.getServerVersion(), { name: 'skav-mcp', version: '0.6.1' });
  assert.deepEqual(client.getServerCapabilities(), { resources: {}, tools: {} });
  assert.equal(client.getInstructions(),
    'Use the available tools to query vault pages, search, traverse links, and check vault health.');
  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.deepEqual(tools.map((t) => t.name), Object.keys(expectedSchemas));
  for (const t of tools) {
    assert.deepEqual(t.inputSchema, expectedSchemas[t.name], t.name);
    assert.deepEqual(t.annotations, { openWorldHint: false, readOnlyHint: true });
    assert.deepEqual(Object.keys(t).sort(), ['annotations', 'description', 'inputSchema', 'name']);
  }
  await client.close();
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.equal(stderr(), '');
});

test('the SDK client gets the command line\'s pages and links from the tools', async () => {
  const { client } = await connect();
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    return { text: text(r), isError: r.isError };
  };

  const got = await call('get', { page: 'index' });
  assert.equal(got.isError, false);
  assert.equal(got.text, JSON.stringify(JSON.parse(got.text), Object.keys(JSON.parse(got.text)).sort(), 2));
  assert.ok(!got.text.endsWith('\n'));
  const page = JSON.parse(got.text);
  assert.equal(page.page, 'Index');
  assert.equal(page.content, fs.readFileSync(path.join(vault, 'Index.md'), 'utf8'));

  const links = JSON.parse((await call('links', { page: 'Index' })).text);
  const cliLinks = cli('links', 'Index').json;
  assert.deepEqual(links.links.map((l) => `${l.target}:${l.line}`).sort(),
    cliLinks.links.map((l) => `${l.target}:${l.line}`).sort());
  assert.deepEqual(links.links.filter((l) => !l.exists).map((l) => l.target), ['Missing']);

  const back = JSON.parse((await call('backlinks', { page: 'Index' })).text);
  assert.deepEqual(back.backlinks.map((l) => l.source), cli('backlinks', 'Index').json.backlinks.map((l) => l.source));

  const p = JSON.parse((await call('path', { from: 'Food', to: 'My Page' })).text);
  assert.deepEqual(p.path, cli('path', 'Food', 'My Page').json.path);

  assert.deepEqual(await call('Get', { page: 'Index' }), { text: 'Unknown tool: Get', isError: true });
  assert.deepEqual(await call('get', { page: 'foo' }),
    { text: 'page not found: foo; did you mean: Buffoon, Food, foobar', isError: true });
  assert.deepEqual(await call('search', { query: 'clown', mode: 'semantic' }).then((r) => r.isError), true);
  const hits = JSON.parse((await call('search', { query: 'clown', limit: 5 })).text);
  assert.deepEqual(hits.results.map((h) => h.page), ['Buffoon']);

  const reason = JSON.parse((await call('reason', { files: ['Rules', 'Nowhere'] })).text);
  assert.ok(reason.conclusions.some((c) => c.literal === 'flies(tweety)' && c.conclusion_type === '+d'));
  assert.equal(reason.summary.source_file_count, 1);
  await client.close();
});

// Two files named Plan; a home page with frontmatter above its text.
function sharedNames() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'skav-mcp-shared-'));
  const write = (rel, body) => {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), body);
  };
  write('Home.md', '---\ntitle: The home page\ntags: [start]\n---\n# Home\n\nThe garden plan: [[notes/Plan]].\n');
  write('notes/Plan.md', '# Plan\n\nBack [[Home]].\n');
  write('old/Plan.md', '# Plan\n\nAn older plan.\n');
  return root;
}

test('a name two files share is refused with the command line\'s hint; a path names one file', async () => {
  const root = sharedNames();
  const { client } = await connect(root);
  try {
    const run = (...args) => spawnSync(skav, ['--json', '-d', root, ...args], { encoding: 'utf8' });
    const hint = "'Plan' names 2 pages: notes/Plan.md, old/Plan.md \u2014 give the path";
    const refused = run('links', 'Plan');
    assert.notEqual(refused.status, 0);
    assert.ok(refused.stderr.includes(hint), refused.stderr);
    for (const [name, args] of [['get', { page: 'Plan' }], ['links', { page: 'plan' }], ['backlinks', { page: 'Plan' }],
      ['path', { from: 'Home', to: 'Plan' }], ['path', { from: 'PLAN', to: 'Home' }]]) {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.isError, true, name);
      const named = args.page ?? (args.to === 'Plan' ? args.to : args.from);
      assert.equal(text(r), `invalid parameter: ${hint.replace("'Plan'", `'${named}'`)}`, `${name} ${JSON.stringify(args)}`);
    }
    await assert.rejects(client.readResource({ uri: 'skav://vault/pages/Plan' }),
      (e) => e.code === -32602 && e.message.includes(hint));

    // The path form names one file, as `skav path Home notes/Plan` does.
    const got = JSON.parse(text(await client.callTool({ name: 'get', arguments: { page: 'notes/Plan' } })));
    assert.deepEqual([got.page, got.path, got.content], ['Plan', 'notes/Plan.md', '# Plan\n\nBack [[Home]].\n']);
    const older = JSON.parse(text(await client.callTool({ name: 'get', arguments: { page: 'old/Plan' } })));
    assert.equal(older.path, 'old/Plan.md');
    const cliPath = run('path', 'Home', 'notes/Plan');
    assert.equal(cliPath.status, 0, cliPath.stderr);
    const route = JSON.parse(text(await client.callTool({ name: 'path', arguments: { from: 'Home', to: 'notes/Plan' } })));
    assert.deepEqual(route.path, JSON.parse(cliPath.stdout).path);
    const links = JSON.parse(text(await client.callTool({ name: 'links', arguments: { page: 'notes/Plan' } })));
    assert.deepEqual(links.links.map((l) => l.target), JSON.parse(run('links', 'notes/Plan').stdout).links.map((l) => l.target));
    assert.deepEqual(links.links.map((l) => l.target), ['Home']);
    const none = JSON.parse(text(await client.callTool({ name: 'links', arguments: { page: 'old/Plan' } })));
    assert.equal(none.count, 0);

    // The search snippet is the text around the word, not the frontmatter.
    const hits = JSON.parse(text(await client.callTool({ name: 'search', arguments: { query: 'garden' } })));
    assert.deepEqual(hits.results.map((h) => h.page), ['Home']);
    assert.match(hits.results[0].snippet, /garden plan/);
    assert.doesNotMatch(hits.results[0].snippet, /title:|---/);
  } finally {
    await client.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

// `check` answers dead links, orphans and the graph's figures, and nothing
// it does not show: a page that a place link names ("[[Guide#Nope]]") is
// not read to find its headings. A read of a file whose access time is
// older than its change time sets it anew (relatime), which shows the read.
test('the check tool reads no page for places it does not show', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'skav-mcp-places-'));
  fs.writeFileSync(path.join(root, 'Home.md'), '# Home\n\n[[Guide#Nope]] [[Missing]]\n');
  fs.writeFileSync(path.join(root, 'Guide.md'), '# Guide\n\n## Start\n\n[[Home]]\n');
  const guide = path.join(root, 'Guide.md');
  const longAgo = new Date('2001-01-01T00:00:00Z');
  const backdate = () => fs.utimesSync(guide, longAgo, fs.statSync(guide).mtime);
  const read = () => fs.statSync(guide).atimeMs !== longAgo.getTime();
  backdate();
  fs.readFileSync(guide);
  if (!read()) {
    fs.rmSync(root, { recursive: true, force: true });
    t.skip('this file system keeps no access times');
    return;
  }
  const { client } = await connect(root);
  try {
    const ask = async (category) =>
      JSON.parse(text(await client.callTool({ name: 'check', arguments: category ? { category } : {} })));
    await ask();  // the vault is loaded
    for (const category of [undefined, 'dead_links', 'orphans']) {
      backdate();
      const got = await ask(category);
      assert.equal(read(), false, `check ${category ?? 'all'} read Guide.md`);
      assert.equal('missing_places' in got, false);
      if (category !== 'orphans') assert.deepEqual(got.dead_links.map((d) => d.target), ['Missing']);
    }
    // The command line's check still finds the missing heading.
    const cliCheck = spawnSync(skav, ['--json', '-d', root, 'check'], { encoding: 'utf8' });
    assert.deepEqual(JSON.parse(cliCheck.stdout).missing_places.map((m) => m.place), ['Nope']);
  } finally {
    await client.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('a missing or wrongly typed argument is invalid params naming it', async () => {
  const { client } = await connect();
  try {
    const cases = [
      ['links', {}, "missing required argument 'page'"],
      ['get', { page: 7 }, "argument 'page' must be a string"],
      ['path', { from: 'Index' }, "missing required argument 'to'"],
      ['reason', { files: ['Rules', 3] }, "argument 'files' must be an array of strings"],
      ['reason', { query: '(given (bird' }, "query does not parse: TVL parse error at line 1"],
    ];
    for (const [name, args, message] of cases)
      await assert.rejects(client.callTool({ name, arguments: args }),
        (e) => e.code === -32602 && e.message.includes(`Invalid params: ${message}`), `${name} ${JSON.stringify(args)}`);
    // A limit that is no count takes the default and is clamped, never refused.
    for (const [name, args] of [['search', { query: 'clown', limit: -1 }], ['search', { query: 'clown', limit: 1e30 }],
                                ['similar', { query: 'food', limit: 2.5 }]])
      assert.equal((await client.callTool({ name, arguments: args })).isError, false, `${name} ${JSON.stringify(args)}`);
    // The session goes on answering.
    assert.equal((await client.callTool({ name: 'get', arguments: { page: 'Index' } })).isError, false);
  } finally {
    await client.close();
  }
});

test('the SDK client lists and reads the page resources', async () => {
  const { client } = await connect();
  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => r.name), ['Beta', 'Buffoon', 'Food', 'Index', 'My Page', 'Rules', 'alpha', 'foobar']);
  assert.deepEqual(resources[4], { uri: 'skav://vault/pages/My%20Page', name: 'My Page',
    description: 'Vault page: My Page', mimeType: 'text/markdown' });
  const read = await client.readResource({ uri: 'skav://vault/pages/my%20page' });
  assert.deepEqual(read.contents, [{ uri: 'skav://vault/pages/My%20Page', mimeType: 'text/markdown',
    text: 'My page text.\n' }]);
  await assert.rejects(client.readResource({ uri: 'skav://vault/pages/%FF' }),
    (e) => e.code === -32602 && /invalid URI encoding: /.test(e.message));
  await assert.rejects(client.readResource({ uri: 'SKAV://vault/pages/Index' }),
    (e) => e.code === -32602 && /unrecognised resource URI: SKAV:\/\/vault\/pages\/Index/.test(e.message));
  await client.close();
});

// A raw client: writes lines, reads answer lines.
function rawServer(args = [], dir = vault) {
  const child = spawn(skav, ['mcp', '--dir', dir, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const waiting = [];
  child.stdout.on('data', (d) => {
    out += d;
    let lf;
    while ((lf = out.indexOf('\n')) >= 0) {
      const line = out.slice(0, lf);
      out = out.slice(lf + 1);
      waiting.shift()?.(JSON.parse(line));
    }
  });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return {
    send(line) { child.stdin.write(line + '\n'); },
    next() { return new Promise((resolve) => waiting.push(resolve)); },
    async ask(line) { const a = this.next(); this.send(line); return a; },
    end() { child.stdin.end(); return exited; },
    stderr: () => err,
  };
}

const initialize = JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } });

test('raw lines: the edges the SDK hides', async () => {
  const s = rawServer();
  const init = await s.ask(initialize);
  assert.equal(init.result.protocolVersion, '2025-06-18');
  s.send('{"jsonrpc":"2.0","method":"notifications/initialized"}');
  const cases = [
    ['{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status","arguments":{},"task":{"ttl":1000}}}',
      { jsonrpc: '2.0', id: 1, error: { code: -32602, message: 'Tool does not support task-based invocation' } }],
    ['{"jsonrpc":"2.0","id":2,"method":"prompts/get","params":{"name":"x"}}',
      { jsonrpc: '2.0', id: 2, error: { code: -32601, message: 'prompts/get' } }],
    ['{"jsonrpc":"2.0","id":3,"method":"prompts/list"}', { jsonrpc: '2.0', id: 3, result: { prompts: [] } }],
    ['{"jsonrpc":"2.0","id":"four","method":"resources/templates/list"}',
      { jsonrpc: '2.0', id: 'four', result: { resourceTemplates: [] } }],
    ['{"jsonrpc":"2.0","id":5,"method":"ping"}', { jsonrpc: '2.0', id: 5, result: {} }],
    ['{"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"get","arguments":"Index"}}', null],
  ];
  for (const [line, want] of cases) {
    const got = await s.ask(line);
    if (want) assert.deepEqual(got, want, line);
    else assert.equal(got.error.code, -32602, line);
  }
  const batch = await s.ask('[{"jsonrpc":"2.0","id":7,"method":"ping"}]');
  assert.deepEqual([batch.id, batch.error.code], [null, -32600]);
  const bad = await s.ask('{"jsonrpc":"2.0","id":8,');
  assert.deepEqual([bad.id, bad.error.code], [null, -32700]);
  // A line over 8 MiB is refused and skipped up to its line feed.
  const huge = '{"jsonrpc":"2.0","id":9,"method":"ping","params":{"x":"' + 'a'.repeat(8 << 20) + '"}}';
  const tooLarge = await s.ask(huge);
  assert.deepEqual(tooLarge, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'message too large' } });
  assert.deepEqual(await s.ask('{"jsonrpc":"2.0","id":10,"method":"ping"}'), { jsonrpc: '2.0', id: 10, result: {} });
  // Every answer is one compact line.
  assert.equal(await s.end(), 0);
  assert.equal(s.stderr(), '');
});

test('raw lines: a page swapped for a link outside the vault and a deleted page fail without outside text', async () => {
  const root = fixture();
  const outside = root + '-outside.md';
  fs.writeFileSync(outside, 'OUTSIDE SECRET\n');
  const s = rawServer([], root);
  await s.ask(initialize);
  fs.rmSync(path.join(root, 'Food.md'));
  fs.symlinkSync(outside, path.join(root, 'Food.md'));
  fs.rmSync(path.join(root, 'Buffoon.md'));
  // The link out of the vault is no page at all.
  const food = await s.ask(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'resources/read',
    params: { uri: 'skav://vault/pages/Food' } }));
  assert.deepEqual(food.error, { code: -32602, message: 'page not found: Food' });
  const gotFood = await s.ask(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/call',
    params: { name: 'get', arguments: { page: 'Food' } } }));
  assert.deepEqual(gotFood.result, { content: [{ type: 'text', text: 'page not found: Food (no suggestions)' }],
    isError: true });
  for (const name of ['Buffoon']) {
    const read = await s.ask(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'resources/read',
      params: { uri: `skav://vault/pages/${name}` } }));
    assert.equal(read.error.code, -32603);
    assert.ok(read.error.message.startsWith(`failed to read ${fs.realpathSync(root)}/${name}.md: `), read.error.message);
    assert.ok(!JSON.stringify(read).includes('SECRET'));
    const got = await s.ask(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/call',
      params: { name: 'get', arguments: { page: name } } }));
    assert.equal(got.result.isError, true);
    assert.ok(got.result.content[0].text.startsWith(`internal error: reading '${fs.realpathSync(root)}/${name}.md': `));
    assert.ok(!JSON.stringify(got).includes('SECRET'));
  }
  assert.equal(await s.end(), 0);
  fs.rmSync(root, { recursive: true, force: true });
  fs.rmSync(outside);
});

test('raw lines: a ping before initialize is answered and starts nothing', async () => {
  const s = rawServer();
  assert.deepEqual(await s.ask('{"jsonrpc":"2.0","id":"early","method":"ping"}'),
    { jsonrpc: '2.0', id: 'early', result: {} });
  const init = await s.ask(initialize);
  assert.equal(init.result.protocolVersion, '2025-06-18');
  assert.deepEqual(await s.ask('{"jsonrpc":"2.0","id":1,"method":"ping"}'), { jsonrpc: '2.0', id: 1, result: {} });
  assert.equal(await s.end(), 0);
  assert.equal(s.stderr(), '');
  // Any other request first still ends the start.
  const other = rawServer();
  other.send('{"jsonrpc":"2.0","id":1,"method":"tools/list"}');
  assert.equal(await other.end(), 1);
  assert.match(other.stderr(), /expected an initialize request, got 'tools\/list'/);
});

test('the front: start-up refusals and warnings', async () => {
  const run = (args, input = '') => spawnSync(skav, ['-d', vault, ...args], { input, encoding: 'utf8' });
  const refusal = (host) => `Error: Refusing to bind to non-loopback address ${host} without authentication.\n` +
    'Either:\n  1. Use --host 127.0.0.1 (default) for local-only access\n' +
    '  2. Pass --insecure to override this safety check\n  3. (Future) Configure auth tokens via `skav delegate`\n';
  for (const host of ['0.0.0.0', '127.0.0.2']) {
    const r = run(['mcp', '--host', host, '--transport', 'stdio']);
    assert.equal(r.status, 1, host);
    assert.equal(r.stderr, refusal(host));
    assert.equal(r.stdout, '');
  }
  const at = run(['--at', 'HEAD', 'mcp']);
  assert.equal(at.status, 2);
  assert.match(at.stderr, /mcp serves the current vault; --at is not supported/);

  // An empty input fails the start.
  const empty = run(['mcp']);
  assert.equal(empty.status, 1);
  assert.match(empty.stderr, /initiali[sz]/);

  const warned = run(['mcp', '--host', '0.0.0.0', '--insecure', '--cors-origin', 'https://example.org'],
    initialize + '\n');
  assert.equal(warned.status, 0, warned.stderr);
  assert.equal(warned.stderr, 'skav-mcp: WARNING: --cors-origin is not yet implemented; value ignored\n' +
    'WARNING: binding to non-loopback address 0.0.0.0 without authentication. Use --host 127.0.0.1 or configure ' +
    'delegate tokens for production use.\n');
  assert.equal(JSON.parse(warned.stdout).result.serverInfo.name, 'skav-mcp');

  // An issuer without a colon is skipped with a warning; a key text may
  // hold colons of its own.
  const issuers = run(['mcp', '--allowed-issuer', 'alice', '--allowed-issuer', 'bob:key:with:colons'],
    initialize + '\n');
  assert.equal(issuers.status, 0, issuers.stderr);
  assert.equal(issuers.stderr, 'WARNING: ignoring malformed --allowed-issuer alice (expected id:pubkey_b64)\n');
});
