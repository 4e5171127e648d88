// One search on every road: a table of queries asked of the command line's
// --json, GET /api/search of `skav serve` (the request the palette sends)
// and the MCP `search` tool (the SDK client over stdio), over one small
// vault. Every road finds the same files, counts one hit per line the same
// way, and refuses the same queries with the parser's own text.
// SKAV_BINARY names the built program.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startServe } from './serve_process.mjs';

const skav = process.env.SKAV_BINARY;
assert.ok(skav, 'SKAV_BINARY must name the built skav');

const vault = fs.mkdtempSync(path.join(os.tmpdir(), 'skav-search-roads-'));
after(() => fs.rmSync(vault, { recursive: true, force: true }));
const write = (rel, body) => {
  fs.mkdirSync(path.dirname(path.join(vault, rel)), { recursive: true });
  fs.writeFileSync(path.join(vault, rel), body);
};
write('Links.md', '# Links\n\nAbout internal links and internal-links here. Internal links again.\n\n' +
  'The duckdb engine; duckdb duckdb on one line.\n');
write('notes/Other.md', '# Other\n\nSee internal, links.\nducks and duckdb.\n');
write('Reverse.md', '# Reverse\n\nlinks internal, then duckdb.\n');
write('Code.md', '# Code\n\n```\ninternal links duckdb\n```\n');

// Each hit as file:line:column, in rank order.
const place = (h) => `${h.path}:${h.line}:${h.column}`;

// What every road answers: the files in rank order, and one hit a line.
const cases = [
  { what: 'a plain word', q: 'duckdb', hits: ['Links.md:5', 'Reverse.md:3', 'notes/Other.md:4'] },
  { what: 'a phrase', q: '"internal links"', hits: ['Links.md:3', 'notes/Other.md:3'] },
  { what: 'a phrase across punctuation', q: '"see internal links"', hits: ['notes/Other.md:3'] },
  { what: 'a word that is the start of longer words', q: 'ducks duck', hits: ['notes/Other.md:4'] },
  { what: 'a field prefix', q: 'page_name:Reverse', hits: ['Reverse.md:1'] },
  { what: 'operators', q: '+duckdb -ducks', hits: ['Links.md:5', 'Reverse.md:3'] },
  { what: 'two words and a repeated word on one line', q: 'engine duckdb', hits: ['Links.md:5', 'Reverse.md:3', 'notes/Other.md:4'] },
];

const refusals = [
  { q: 'a:b', says: "Field does not exist: 'a'. The fields a query can name are page_name (the exact page name) " +
      'and body; to search for the text as it stands, put it in double quotes' },
  { q: 'path:notes', says: "The field 'path' is not indexed" },
  { q: '-duckdb', says: 'Only excluding terms given' },
];

function cli(q) {
  // `--` so that a query starting with "-" is the query.
  const r = spawnSync(skav, ['--json', '-d', vault, 'search', '--limit', '1000', '--', q], { encoding: 'utf8' });
  // A result goes to standard output, an error object to standard error.
  const text = r.stdout || r.stderr;
  assert.ok(text, `skav search ${q}: nothing printed`);
  return { status: r.status, body: JSON.parse(text) };
}

function serve() {
  return startServe(skav, vault);
}

test('the command line, the web API and MCP run one search and count it one way', async () => {
  assert.equal(spawnSync(skav, ['-d', vault, 'index']).status, 0);
  const web = await serve();
  const client = new Client({ name: 'search-roads', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: skav, args: ['mcp', '--dir', vault] }));
  // The palette's own request: the query encoded whole, 20 hits.
  const api = async (q, limit = 1000) => {
    const r = await fetch(`${web.url}/api/search?q=${encodeURIComponent(q)}&limit=${limit}`);
    return { status: r.status, body: await r.json() };
  };
  try {
    for (const c of cases) {
      const lines = (hits) => hits.map((h) => `${h.path}:${h.line}`);
      const files = [...new Set(c.hits.map((h) => h.split(':')[0]))];

      const line = cli(c.q);
      assert.equal(line.status, 0, c.what);
      assert.deepEqual(lines(line.body.results), c.hits, `command line: ${c.what}`);
      assert.equal(line.body.total_matches, c.hits.length, `command line: ${c.what}`);

      const served = await api(c.q);
      assert.equal(served.status, 200, c.what);
      assert.deepEqual(lines(served.body.data.results), c.hits, `web API: ${c.what}`);
      assert.equal(served.body.data.total_matches, c.hits.length, `web API: ${c.what}`);
      // The same hits at the same places; only the snippet's form differs.
      assert.deepEqual(served.body.data.results.map(place), line.body.results.map(place), c.what);

      const palette = await api(c.q, 20);
      assert.deepEqual(lines(palette.body.data.results), c.hits, `palette: ${c.what}`);

      const r = await client.callTool({ name: 'search', arguments: { query: c.q, limit: 100 } });
      assert.equal(r.isError, false, `${c.what}: ${r.content[0].text}`);
      const tool = JSON.parse(r.content[0].text);
      assert.deepEqual(tool.results.map((row) => row.path), files, `MCP: ${c.what}`);
      assert.equal(tool.count, files.length, `MCP: ${c.what}`);
      // Each row's snippet is its page's first hit's.
      for (const row of tool.results)
        assert.equal(row.snippet, served.body.data.results.find((h) => h.path === row.path).context, c.what);
    }

    // A cut keeps the count: the limit cuts the hits, never the total.
    const cut = await api('duckdb', 1);
    assert.equal(cut.body.data.results.length, 1);
    assert.equal(cut.body.data.total_matches, 3);
    const one = await client.callTool({ name: 'search', arguments: { query: 'duckdb', limit: 1 } });
    assert.deepEqual(JSON.parse(one.content[0].text).results.map((row) => row.path), ['Links.md']);

    for (const c of refusals) {
      const line = cli(c.q);
      assert.equal(line.status, 1, c.q);
      assert.equal(line.body.error, `parsing query ${c.q}: ${c.says}`, c.q);
      const served = await api(c.q);
      assert.equal(served.status, 400, c.q);
      assert.deepEqual(served.body, { ok: false, error: { code: 'INVALID_QUERY', message: c.says } }, c.q);
      await assert.rejects(client.callTool({ name: 'search', arguments: { query: c.q } }),
        (e) => e.code === -32602 && e.message.includes(`Invalid params: ${c.says}`), c.q);
    }
  } finally {
    await client.close();
    await web.stop();
  }
});
