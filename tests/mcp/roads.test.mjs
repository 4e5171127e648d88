// One question, one answer on every road. The fixture vault (roads-vault/)
// is asked the same questions (a phrase and a word searched, a page's links
// and backlinks, the graph, the tags, whether a page exists) on each road:
// the command line's --json, the web API and the page views of
// `skav serve --collab`, MCP over stdio and over HTTP with a delegated
// token, and the files of `skav build`. Each answer is compared with one
// expected answer; and the reader, from whom `secret` is hidden by its own
// rule block (in the hidden and in the mixed mode), gets on every road
// exactly what the twin vault without that page answers. SKAV_BINARY names
// the built program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import vm from 'node:vm';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const skav = process.env.SKAV_BINARY;
assert.ok(skav, 'SKAV_BINARY must name the built skav');

const fixture = path.join(path.dirname(new URL(import.meta.url).pathname), 'roads-vault');
const readerPhrase = 'legal winner thank year wave sausage worth useful legal winner thank yellow';
const temps = [];
const stops = [];
after(async () => {
  for (const stop of stops.reverse()) await stop();
  for (const t of temps) fs.rmSync(t, { recursive: true, force: true });
});

// --- the vaults -----------------------------------------------------------------

function run(args, input) {
  return spawnSync(skav, args, { encoding: 'utf8', input, env: { ...process.env, XDG_CONFIG_HOME: configDir() } });
}

let config;
function configDir() {
  if (!config) {
    config = fs.mkdtempSync(path.join(os.tmpdir(), 'skav-roads-config-'));
    temps.push(config);
  }
  return config;
}

// A copy of the fixture in `mode`, with the reader's profile; the twin
// leaves the hidden page out. Answers the reader's two tokens.
function vault(mode, twin) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `skav-roads-${mode}-${twin ? 'twin' : 'full'}-`));
  temps.push(root);
  fs.cpSync(fixture, root, { recursive: true });
  if (twin) fs.rmSync(path.join(root, 'secret.md'));
  fs.mkdirSync(path.join(root, '.skav/collab'), { recursive: true });
  fs.writeFileSync(path.join(root, '.skav/collab/access.tvl'), `(given (visibility-mode ${mode}))\n`);
  const delegated = run(['delegate', '--mnemonic', '-', '--dir', root], `${readerPhrase}\n`);
  assert.equal(delegated.status, 0, delegated.stderr);
  const delegate = delegated.stdout.trim();
  const iss = JSON.parse(Buffer.from(delegate.split('.')[1], 'base64url')).iss;
  fs.mkdirSync(path.join(root, '.skav/users/reader'), { recursive: true });
  fs.writeFileSync(path.join(root, '.skav/users/reader/profile.json'), JSON.stringify({
    id: 'reader', name: 'Rex Reader', created_at: '2026-01-01T00:00:00Z', invited_by: null, owner: false,
    credentials: [], recovery_pubkey: iss }));
  const agent = run(['-d', root, '--format', 'table', 'agent-token', '--mnemonic', '-'], `${readerPhrase}\n`);
  assert.equal(agent.status, 0, agent.stderr);
  const indexed = run(['-d', root, 'index']);
  assert.equal(indexed.status, 0, indexed.stderr);
  return { root, delegate, agent: agent.stdout.split('\n')[0].trim() };
}

// Starts a server and reads its port from the line `pattern` matches.
async function start(args, pattern) {
  const child = spawn(skav, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    const seen = (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) resolve(Number(m[1]));
    };
    child.stdout.on('data', seen);
    child.stderr.on('data', seen);
    exited.then(() => reject(new Error(`skav ${args[0]} ended early: ${out}`)));
  });
  stops.push(async () => { child.kill('SIGTERM'); await exited; });
  return `http://127.0.0.1:${port}`;
}

async function mcpClient(transport) {
  const client = new Client({ name: 'skav-roads', version: '1.0.0' });
  await client.connect(transport);
  stops.push(() => client.close());
  return async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    const text = r.content[0].text;
    if (r.isError) return { error: text };
    return JSON.parse(text);
  };
}

// --- the roads ------------------------------------------------------------------

// Everything a road needs of one vault: its folder, a web server, an MCP
// server over HTTP, an MCP client over stdio and the built site.
async function roadsOf(v) {
  const web = await start(['serve', '--collab', '--port', '0', '--dir', v.root], /skav serve {2}→ {2}http:\/\/localhost:(\d+)/);
  const mcpHttp = await start(['mcp', '--transport', 'http', '--port', '0', '--dir', v.root], /skav-mcp listening on \S*:(\d+) {2}\(/);
  const httpTool = await mcpClient(new StreamableHTTPClientTransport(new URL(`${mcpHttp}/mcp`),
    { requestInit: { headers: { Authorization: `Bearer ${v.delegate}` } } }));
  const stdioTool = await mcpClient(new StdioClientTransport({ command: skav, args: ['mcp', '--dir', v.root] }));
  const site = path.join(v.root, '..', `${path.basename(v.root)}-site`);
  temps.push(site);
  const built = run(['-d', v.root, 'build', '-o', site]);
  assert.equal(built.status, 0, built.stderr);
  const bearer = { Authorization: `Bearer ${v.agent}` };
  return {
    root: v.root,
    site,
    cli: (...args) => {
      const r = run(['--json', '-d', v.root, ...args]);
      return r.stdout ? JSON.parse(r.stdout) : { error: r.stderr.trim(), status: r.status };
    },
    api: async (p) => {
      const r = await fetch(web + p, { headers: bearer });
      const body = await r.json();
      return { status: r.status, body: body.data ?? body };
    },
    view: async (p) => {
      const r = await fetch(web + p, { headers: { ...bearer, Accept: 'text/html' } });
      return { status: r.status, html: await r.text() };
    },
    mcpHttp: httpTool,
    mcpStdio: stdioTool,
    file: (rel) => {
      const p = path.join(site, rel);
      return fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : null;
    },
  };
}

// --- reading answers ------------------------------------------------------------

const sorted = (rows) => [...rows].sort();
const unique = (rows) => sorted([...new Set(rows)]);
const entities = (s) => s.replace(/&#x([0-9a-f]+);/gi, (_, h) => String.fromCodePoint(parseInt(h, 16)))
  .replace(/&amp;/g, '&').replace(/&quot;/g, '"');

// The href values of `html` (entities read), without the theme's assets.
function hrefs(html) {
  return [...html.matchAll(/href="([^"]*)"/g)].map((m) => entities(m[1]))
    .filter((h) => !h.includes('_static/') && !h.startsWith('data:') && !h.startsWith('http'));
}

// The backlink list of a page view: the href of each entry.
function backlinkHrefs(html) {
  const list = html.match(/<ul class="skav-backlinks">([\s\S]*?)<\/ul>/);
  return list ? hrefs(list[1]) : [];
}

// An href of the built page at `from` (a folder of the site) as the file a
// static server or a browser opening files reads: escapes decoded, "+" as
// written.
function siteFile(site, from, href) {
  const bare = href.split('#')[0];
  return path.join(site, from, decodeURIComponent(bare));
}

// An href of a page view as the address the server is asked for.
const viewPath = (href) => href.split('#')[0];

// --- the questions --------------------------------------------------------------

const phrase = '"internal links"';

const homeTargets = ['a+b', 'opening scene', 'secret'];
const sameAndX = { same: ['a/same', 'b/same'], to_x: ['b/same'] };

// A graph as its node keys and its edges (graph-index.json, /api/graph).
const nodeKey = (n) => n.key ?? n.slug ?? n.attributes?.slug;
const graphOf = (g) => ({
  nodes: sorted(g.nodes.map(nodeKey)),
  edges: sorted(g.edges.map((e) => `${e.source}->${e.target}`)),
});
// The nodes of the shared name Same, and where the edges to X start.
const sameNodes = (g) => ({
  same: unique(g.nodes.map(nodeKey).filter((k) => /(^|\/)same$/.test(k))),
  to_x: unique(g.edges.filter((e) => e.target === 'x').map((e) => e.source)),
});
// Link targets compared without case: [[Secret]] names the page secret.
const lowerSet = (targets) => unique(targets.map((t) => t.toLowerCase()));

// One row a question on a road: `ask` gives the road's answer in a form
// every road of the question shares. `expected` is the one answer for a
// caller who sees every page (the command line, MCP over stdio, the built
// site). `reader` marks the roads that ask as the reader, from whom the
// vault hides `secret`: their answer must equal the same road's on the
// twin vault, and `twin` is the one answer there. 'equal' asks two roads
// at once, [the command line's answer, the road's], and wants them equal.
const cases = [
  // search
  { q: 'phrase search: pages', road: 'cli', expected: ['Home', 'a+b', 'secret'],
    ask: (r) => unique(r.cli('search', phrase).results.map((h) => h.page)) },
  { q: 'phrase search: pages', road: 'web api', reader: true, twin: ['Home', 'a+b'],
    ask: async (r) => unique((await r.api(`/api/search?q=${encodeURIComponent(phrase)}&limit=100`)).body.results.map((h) => h.page)) },
  { q: 'phrase search: pages', road: 'mcp stdio', expected: ['Home', 'a+b', 'secret'],
    ask: async (r) => unique((await r.mcpStdio('search', { query: phrase, limit: 100 })).results.map((h) => h.page)) },
  { q: 'phrase search: pages', road: 'mcp http', reader: true, twin: ['Home', 'a+b'],
    ask: async (r) => unique((await r.mcpHttp('search', { query: phrase, limit: 100 })).results.map((h) => h.page)) },
  { q: 'word search: pages', road: 'cli', expected: ['Home', 'Opening Scene', 'a+b', 'secret'],
    ask: (r) => unique(r.cli('search', 'internal').results.map((h) => h.page)) },
  { q: 'word search: pages', road: 'web api', reader: true, twin: ['Home', 'Opening Scene', 'a+b'],
    ask: async (r) => unique((await r.api('/api/search?q=internal&limit=100')).body.results.map((h) => h.page)) },
  { q: 'word search: pages', road: 'mcp http', reader: true, twin: ['Home', 'Opening Scene', 'a+b'],
    ask: async (r) => unique((await r.mcpHttp('search', { query: 'internal', limit: 100 })).results.map((h) => h.page)) },
  // Opening Scene holds the word twice on one line: one way of counting,
  // asked where the reader sees every page.
  { q: 'word search: the count is the command line\'s', road: 'web api', reader: true, twin: 'equal',
    ask: async (r) => [r.cli('search', 'internal').total_matches,
      (await r.api('/api/search?q=internal&limit=100')).body.total_matches] },

  // links of Home: the distinct targets, and the road's own count
  { q: 'links of Home: targets', road: 'cli', expected: homeTargets,
    ask: (r) => lowerSet(r.cli('links', 'Home').links.map((l) => l.target)) },
  { q: 'links of Home: targets', road: 'web api', reader: true, twin: homeTargets,
    ask: async (r) => lowerSet((await r.api('/api/pages/home')).body.forward_links) },
  { q: 'links of Home: targets', road: 'mcp stdio', expected: homeTargets,
    ask: async (r) => lowerSet((await r.mcpStdio('links', { page: 'Home' })).links.map((l) => l.target)) },
  { q: 'links of Home: answer', road: 'mcp http', reader: true,
    ask: async (r) => {
      const got = await r.mcpHttp('links', { page: 'Home' });
      return { count: got.count, targets: sorted(got.links.map((l) => `${l.target}:${l.line}`)) };
    } },
  { q: 'check: targets', road: 'mcp http', reader: true,
    ask: async (r) => {
      const got = await r.mcpHttp('check', {});
      return { unique_targets: got.unique_targets, dead: unique(got.dead_links.map((d) => d.target)) };
    } },

  // backlinks of X: B/Same links it, A/Same does not
  { q: 'backlinks of X', road: 'cli', expected: ['Same:5'],
    ask: (r) => sorted(r.cli('backlinks', 'X').backlinks.map((b) => `${b.source}:${b.line}`)) },
  { q: 'backlinks of X', road: 'mcp stdio', expected: ['Same:5'],
    ask: async (r) => sorted((await r.mcpStdio('backlinks', { page: 'X' })).backlinks.map((b) => `${b.source}:${b.line}`)) },
  { q: 'backlinks of X: hrefs', road: 'page view', reader: true, twin: ['/b/same/#line-5'],
    ask: async (r) => backlinkHrefs((await r.view('/x/')).html) },
  { q: 'backlinks of X: hrefs', road: 'built site', expected: ['../b/same/index.html#line-5'],
    ask: (r) => backlinkHrefs(r.file('x/index.html')) },

  // backlinks of Home: secret links it, and the reader must not see that
  { q: 'backlinks of Home', road: 'cli', expected: ['Opening Scene:3', 'secret:3'],
    ask: (r) => sorted(r.cli('backlinks', 'Home').backlinks.map((b) => `${b.source}:${b.line}`)) },
  { q: 'backlinks of Home', road: 'mcp http', reader: true, twin: ['Opening Scene:3'],
    ask: async (r) => sorted((await r.mcpHttp('backlinks', { page: 'Home' })).backlinks.map((b) => `${b.source}:${b.line}`)) },
  { q: 'backlinks of Home: pages', road: 'web api', reader: true, twin: ['Opening Scene'],
    ask: async (r) => unique((await r.api('/api/pages/home')).body.backlinks) },
  { q: 'backlinks of Home: hrefs', road: 'page view', reader: true, twin: ['/opening-scene/#line-3'],
    ask: async (r) => backlinkHrefs((await r.view('/home/')).html) },

  // the graph: one node a file, the edge from the file that links
  { q: 'graph: Same nodes and edges to X', road: 'built site', expected: sameAndX,
    ask: (r) => sameNodes(JSON.parse(r.file('graph-index.json'))) },
  { q: 'graph: Same nodes and edges to X', road: 'page view', reader: true, twin: sameAndX,
    ask: async (r) => sameNodes(JSON.parse((await r.view('/graph-index.json')).html)) },
  { q: 'graph: nodes and edges', road: 'page view', reader: true,
    ask: async (r) => graphOf(JSON.parse((await r.view('/graph-index.json')).html)) },
  { q: 'graph: nodes and edges', road: 'web api', reader: true,
    ask: async (r) => graphOf((await r.api('/api/graph')).body) },
  { q: 'status: pages and links', road: 'mcp http', reader: true,
    ask: async (r) => {
      const got = await r.mcpHttp('status', {});
      return [got.page_count, got.link_count];
    } },

  // tags differing by case: two anchors
  { q: 'tag cloud: anchors', road: 'built site', expected: 2,
    ask: (r) => new Set([...r.file('tag-cloud/index.html').matchAll(/id="(tag-[^"]*)"/g)].map((m) => m[1])).size },
  { q: 'tag cloud: anchors', road: 'page view', reader: true, twin: 2,
    ask: async (r) => new Set([...(await r.view('/tag-cloud')).html.matchAll(/id="(tag-[^"]*)"/g)].map((m) => m[1])).size },

  // whether a page exists, under the addresses skav writes and the ones
  // a person types ("+" for a space, "%2B" for a plus)
  { q: 'exists: a+b, Opening Scene, secret, nosuch', road: 'web api', reader: true,
    twin: [200, 200, 404, 404],
    ask: async (r) => Promise.all(['a%2Bb', 'Opening+Scene', 'secret', 'nosuch'].map(async (p) => (await r.api(`/api/pages/${p}`)).status)) },
  { q: 'exists: a+b, Opening Scene, secret, nosuch', road: 'page view', reader: true,
    twin: [200, 200, 404, 404],
    ask: async (r) => Promise.all(['/a%2Bb/', '/Opening+Scene/', '/secret/', '/nosuch/'].map(async (p) => (await r.view(p)).status)) },
  { q: 'exists: a+b, Opening Scene, secret, nosuch', road: 'mcp http', reader: true,
    twin: [true, true, false, false],
    ask: async (r) => Promise.all(['a+b', 'Opening Scene', 'secret', 'nosuch'].map(async (p) => !(await r.mcpHttp('get', { page: p })).error)) },
  { q: 'exists: a+b, Opening Scene, secret, nosuch', road: 'cli', expected: [true, true, true, false],
    ask: (r) => ['a+b', 'Opening Scene', 'secret', 'nosuch'].map((p) => !r.cli('links', p).error) },
  { q: 'history of a page named with "+"', road: 'web api', reader: true, twin: 'page found',
    ask: async (r) => {
      const got = await r.api('/api/history/page/Opening+Scene');
      return /page '[^']*' not found/i.test(JSON.stringify(got.body)) ? JSON.stringify(got.body) : 'page found';
    } },
  { q: 'every page link of Home opens a page', road: 'page view', reader: true, twin: [],
    ask: async (r) => {
      const { html } = await r.view('/home/');
      const links = unique(hrefs(html).filter((h) => h.startsWith('/') && !h.startsWith('/_') && h !== '/'));
      const statuses = await Promise.all(links.map(async (h) => [h, (await r.view(viewPath(h))).status]));
      // Links to secret are dead where it is missing or hidden.
      return statuses.filter(([h, s]) => s !== 200 && !h.toLowerCase().startsWith('/secret/')).map(([h, s]) => `${h} ${s}`);
    } },
  { q: 'every page link of Home opens a page', road: 'built site', expected: [],
    ask: (r) => unique(hrefs(r.file('home/index.html')).filter((h) => h.startsWith('../')))
      .filter((h) => !fs.existsSync(siteFile(r.site, 'home', h))) },
  // The sidebar and the search palette write a page's address in the
  // browser, with the theme's script: the same address opens the page.
  { q: 'the scripts\' address of a+b opens it', road: 'page view', reader: true, twin: [200, 200],
    ask: async (r) => {
      const script = await (await r.view('/_static/search-terms.js')).html;
      const context = { window: {}, TextEncoder, Intl };
      vm.runInNewContext(script, context);
      return Promise.all(['a+b', 'opening-scene'].map(async (s) => (await r.view(`/${context.window.skavSlugPath(s)}/`)).status));
    } },
  { q: 'sitemap: every address opens a page', road: 'built site', expected: [],
    ask: (r) => [...r.file('sitemap.xml').matchAll(/<loc>(?:[a-z]+:\/\/[^/]*)?\/([^<]*)<\/loc>/g)].map((m) => m[1])
      .filter((rel) => !fs.existsSync(path.join(r.site, decodeURIComponent(rel), 'index.html'))) },

  // the access explanation: a hidden page is explained as a missing one
  { q: 'explain read of secret', road: 'web api', reader: true,
    ask: async (r) => {
      const got = await r.api('/api/acl/explain?page=secret&action=read');
      return { status: got.status, decision: got.body.decision, body: JSON.stringify(got.body).replace(/no-read-secret/g, '') };
    } },
];

// --- the run --------------------------------------------------------------------

const modes = ['hidden', 'mixed'];
const worlds = {};

before(async () => {
  for (const mode of modes)
    worlds[mode] = { full: await roadsOf(vault(mode, false)), twin: await roadsOf(vault(mode, true)) };
});

for (const mode of modes) {
  for (const c of cases) {
    const want = c.reader ? c.twin : c.expected;
    if (want !== undefined && mode === modes[0]) {
      test(`${c.q} — ${c.road}: the expected answer`, async () => {
        const w = worlds[mode];
        const answer = await c.ask(c.reader ? w.twin : w.full);
        if (want === 'equal') assert.equal(answer[1], answer[0]);
        else assert.deepEqual(answer, want);
      });
    }
    if (c.reader && want !== 'equal') {
      test(`${c.q} — ${c.road}, ${mode} mode: the reader gets the twin vault's answer`, async () => {
        const w = worlds[mode];
        assert.deepEqual(await c.ask(w.full), await c.ask(w.twin));
      });
    }
  }
}
