// The benchmark's reference: an MCP server written with the official SDK
// (McpServer + StdioServerTransport, pinned in tests/mcp), serving the same
// `get` tool as `skav mcp` over a vault: page names from a walk of the
// *.md files at start, a lower-case exact match else up to five names
// holding the request, the file read at each call, and the answer as
// pretty JSON with sorted keys. With --http it serves streamable HTTP
// instead at /mcp on 127.0.0.1 (StreamableHTTPServerTransport with JSON
// answers, one transport and server per session, as the SDK's own example
// does) and prints "listening on <port>".
//
//   node bench/mcp_reference_server.mjs VAULT_DIR [--http PORT]
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/mcp/package.json'));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { isInitializeRequest } = require('@modelcontextprotocol/sdk/types.js');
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

function makeServer() {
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
  return server;
}

const httpAt = process.argv.indexOf('--http');
if (httpAt > 0) {
  const http = await import('node:http');
  const { randomUUID } = await import('node:crypto');
  const sessions = new Map();
  const readBody = (req) => new Promise((resolve) => {
    let b = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { b += d; });
    req.on('end', () => resolve(b));
  });
  const httpServer = http.createServer(async (req, res) => {
    if (!req.url.startsWith('/mcp')) { res.writeHead(404).end(); return; }
    const sid = req.headers['mcp-session-id'];
    const body = req.method === 'POST' ? JSON.parse(await readBody(req)) : undefined;
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport && !sid && body && isInitializeRequest(body)) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => { sessions.set(id, transport); },
      });
      transport.onclose = () => { if (transport.sessionId) sessions.delete(transport.sessionId); };
      await makeServer().connect(transport);
    }
    if (!transport) {
      res.writeHead(sid ? 404 : 400, { 'content-type': 'application/json' })
        .end('{"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request"},"id":null}');
      return;
    }
    await transport.handleRequest(req, res, body);
  });
  httpServer.keepAliveTimeout = 60000;
  httpServer.listen(Number(process.argv[httpAt + 1] || 0), '127.0.0.1', () => {
    console.log(`listening on ${httpServer.address().port}`);
  });
} else {

// The transport waits for 'drain' once per blocked write; a pipelined run
// blocks many at once, which is no leak.
process.stdout.setMaxListeners(0);
await makeServer().connect(new StdioServerTransport());
}
