// The same questions asked of the three fronts over one vault: the command
// line's --json, the web API of `skav serve` and the MCP tools (the SDK
// client over stdio). Each front keeps its own shape; the records they
// answer from must agree. SKAV_BINARY names the built program.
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

const vault = fs.mkdtempSync(path.join(os.tmpdir(), 'skav-fronts-'));
after(() => fs.rmSync(vault, { recursive: true, force: true }));
const write = (rel, body) => {
  fs.mkdirSync(path.dirname(path.join(vault, rel)), { recursive: true });
  fs.writeFileSync(path.join(vault, rel), body);
};
write('Home.md', '# Home\n\nThe garden: [[Plan]], [[Food|eat]] and [[Missing]].\n\n' +
  '```tvl\n(given (bird tweety))\n(normally r1 (bird ?x) (flies ?x))\n```\n');
write('Plan.md', '---\ntags: [garden]\n---\n# Plan\n\nGrow carrots in the garden. Back to [[Home]].\n');
write('Food.md', '# Food\n\nCarrots and [[Plan]], then [[Nowhere]].\n');
write('notes/Lonely.md', '# Lonely\n\nNobody links here, carrots aside.\n');
write('Planet.md', '# Planet\n\nFar from [[Plan]].\n');

function cli(...args) {
  const r = spawnSync(skav, ['--json', '-d', vault, ...args], { encoding: 'utf8' });
  assert.ok(r.stdout, `skav ${args.join(' ')}: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

function serve() {
  return startServe(skav, vault);
}

const sorted = (rows) => [...rows].sort();

test('links, backlinks, path, similar, search, check, status, reason and get agree on every front', async () => {
  cli('index');
  const web = await serve();
  const transport = new StdioClientTransport({ command: skav, args: ['mcp', '--dir', vault] });
  const client = new Client({ name: 'fronts', version: '1.0.0' });
  await client.connect(transport);
  const mcp = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    assert.equal(r.isError, false, `${name}: ${r.content[0].text}`);
    return JSON.parse(r.content[0].text);
  };
  const api = async (p, init) => {
    const r = await fetch(web.url + p, init);
    assert.equal(r.status, 200, p);
    const body = await r.json();
    return body.data ?? body;
  };
  try {
    // links
    const linkRow = (l) => `${l.target}:${l.line}:${l.alias ?? ''}`;
    assert.deepEqual(sorted((await mcp('links', { page: 'Home' })).links.map(linkRow)),
      sorted(cli('links', 'Home').links.map(linkRow)));

    // backlinks: the web's page document names the linking pages
    const backRow = (l) => `${l.source}:${l.line}`;
    const mcpBack = (await mcp('backlinks', { page: 'Plan' })).backlinks;
    assert.deepEqual(sorted(mcpBack.map(backRow)), sorted(cli('backlinks', 'Plan').backlinks.map(backRow)));
    const page = await api('/api/pages/plan');
    assert.deepEqual(sorted(page.backlinks), sorted([...new Set(mcpBack.map((l) => l.source))]));

    // path
    assert.deepEqual((await mcp('path', { from: 'Food', to: 'Home' })).path, cli('path', 'Food', 'Home').path);

    // similar
    const near = (r) => `${r.page}:${r.distance}:${r.path}`;
    assert.deepEqual((await mcp('similar', { query: 'plan', threshold: 64, limit: 10 })).results.map(near),
      cli('similar', 'plan', '--threshold', '64', '--limit', '10').results.map(near));

    // search: the web's hits, one row a page in the same order
    const hits = await api('/api/search?q=carrots&limit=100');
    const webPages = [...new Set(hits.results.map((h) => h.page))];
    const found = await mcp('search', { query: 'carrots', limit: 100 });
    assert.deepEqual(found.results.map((r) => r.page), webPages);
    for (const r of found.results)
      assert.equal(r.snippet, hits.results.find((h) => h.page === r.page).context, r.page);
    assert.deepEqual(sorted(webPages), sorted([...new Set(cli('search', 'carrots').results.map((h) => h.page))]));

    // check
    const checked = spawnSync(skav, ['--json', '-d', vault, 'check', '--dead-links', '--orphans'], { encoding: 'utf8' });
    const report = JSON.parse(checked.stdout);
    const health = await mcp('check', {});
    const dead = (d) => `${d.source}:${d.target}:${d.line}`;
    assert.deepEqual(sorted(health.dead_links.map(dead)), sorted(report.dead_links.map(dead)));
    assert.deepEqual(sorted(health.orphans.map((o) => o.page)), sorted(report.orphans.map((o) => o.page)));

    // status
    const status = await mcp('status', {});
    const stats = cli('stats');
    assert.deepEqual([status.page_count, status.link_count], [stats.pages, stats.links]);

    // reason
    const conclusion = (c) => `${c.literal} ${c.conclusion_type}`;
    const reasoned = await mcp('reason', {});
    assert.deepEqual(sorted(reasoned.conclusions.map(conclusion)),
      sorted(cli('reason', 'status').conclusions.map(conclusion)));
    const webReason = await api('/api/reason', { method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({}) });
    assert.deepEqual(sorted(webReason.conclusions.map(conclusion)), sorted(reasoned.conclusions.map(conclusion)));

    // get
    const got = await mcp('get', { page: 'plan' });
    assert.equal(got.content, fs.readFileSync(path.join(vault, 'Plan.md'), 'utf8'));
    assert.equal(page.content, got.content);
    assert.equal(page.name, got.page);
  } finally {
    await client.close();
    await web.stop();
  }
});
