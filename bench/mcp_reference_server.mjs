// The benchmark's reference: an MCP server written with the official SDK
// (McpServer + StdioServerTransport, pinned in tests/mcp), serving the same
// `get` tool as `skav mcp` over a vault: page names from a walk of the
// *.md files at start, a lower-case exact match else up to five names
// holding the request, the file read at each call, and the answer as
// pretty JSON with sorted keys.
//
//   node bench/mcp_reference_server.mjs VAULT_DIR
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/mcp/package.json'));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = require('zod');

const root = fs.realpathSync(process.argv[2]);

const records = [];
(function walk(rel) {
  for (const e of fs.readdirSync(path.join(root, rel), { withFileTypes: true })) {
    if (e.name.startsWith('.')) continue;
    const r = rel ? `${rel}/${e.name}` : e.name;
    if (e.isDirectory()) walk(r);
    else if (e.isFile() && e.name.endsWith('.md')) records.push({ name: e.name.slice(0, -3), path: r });
  }
})('');
const byName = new Map();
for (const r of records) if (!byName.has(r.name)) byName.set(r.name, r);
const names = records.map((r) => r.name).sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
const lowered = names.map((n) => n.toLowerCase());
const firstOfLowered = new Map();
lowered.forEach((l, i) => { if (!firstOfLowered.has(l)) firstOfLowered.set(l, i); });

function resolve(requested) {
  const wanted = requested.toLowerCase();
  const i = firstOfLowered.get(wanted);
  if (i !== undefined) return { name: names[i] };
  const kept = [];
  for (let j = 0; j < names.length && kept.length < 5; ++j) if (lowered[j].includes(wanted)) kept.push(names[j]);
  return { error: `page not found: ${requested}${kept.length ? '; did you mean: ' + kept.join(', ') : ' (no suggestions)'}` };
}

const server = new McpServer({ name: 'reference-mcp', version: '0.6.1' }, { capabilities: { tools: {} } });
server.registerTool('get', {
  description: 'Retrieve the raw Markdown content of a vault page by name.',
  inputSchema: { page: z.string().describe('Page name (case-insensitive, partial match OK)') },
  annotations: { readOnlyHint: true, openWorldHint: false },
}, async ({ page }) => {
  const found = resolve(page);
  if (found.error) return { content: [{ type: 'text', text: found.error }], isError: true };
  const record = byName.get(found.name);
  const full = path.join(root, record.path);
  let content;
  try {
    content = fs.readFileSync(full, 'utf8');
  } catch (e) {
    return { content: [{ type: 'text', text: `internal error: reading '${full}': ${e.message}` }], isError: true };
  }
  const value = { content, page: found.name, path: record.path, size_bytes: Buffer.byteLength(content) };
  return { content: [{ type: 'text', text: JSON.stringify(value, null, 2) }], isError: false };
});

// The transport waits for 'drain' once per blocked write; a pipelined run
// blocks many at once, which is no leak.
process.stdout.setMaxListeners(0);
await server.connect(new StdioServerTransport());
