// Drives one MCP server over stdio for the benchmark: the time from spawn
// to the initialize answer, then N pipelined `tools/call get` lines
// written at once and the time until every answer has arrived. Prints one
// JSON line: {"startup_ms", "calls", "seconds", "messages_per_second",
// "errors"}.
//
//   node bench/mcp_bench_client.mjs CALLS PAGES_FILE COMMAND ARGS...
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const [calls, pagesFile, command, ...args] = process.argv.slice(2);
const n = Number(calls);
const pages = fs.readFileSync(pagesFile, 'utf8').split('\n').filter(Boolean);

const t0 = process.hrtime.bigint();
const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
// Answers are counted, not parsed, so the client costs little beside the
// server: a line feed ends each answer, and neither marker below can occur
// inside a JSON string (its quotes would be escaped). The tail of the
// previous chunk is searched again for a marker split between chunks.
const markers = [Buffer.from('"isError":true'), Buffer.from('"error":{')];
let onLines = () => {};
let tail = Buffer.alloc(0);
child.stdout.on('data', (chunk) => {
  let lines = 0;
  for (let at = chunk.indexOf(10); at >= 0; at = chunk.indexOf(10, at + 1)) ++lines;
  const seen = Buffer.concat([tail, chunk]);
  let errors = 0;
  for (const m of markers)
    for (let at = seen.indexOf(m); at >= 0; at = seen.indexOf(m, at + 1)) if (at + m.length > tail.length) ++errors;
  tail = seen.subarray(Math.max(0, seen.length - 16));
  onLines(lines, errors);
});
const ms = (a, b) => Number(b - a) / 1e6;

const initAnswered = await new Promise((resolve) => {
  onLines = (lines) => { if (lines > 0) resolve(process.hrtime.bigint()); };
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: {
    protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'bench', version: '1' } } }) + '\n');
});
child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');

let lines = '';
for (let i = 1; i <= n; ++i)
  lines += JSON.stringify({ jsonrpc: '2.0', id: i, method: 'tools/call',
    params: { name: 'get', arguments: { page: pages[i % pages.length] } } }) + '\n';

let errors = 0;
const start = process.hrtime.bigint();
const end = await new Promise((resolve) => {
  let seen = 0;
  onLines = (lines, failed) => {
    errors += failed;
    seen += lines;
    if (seen >= n) resolve(process.hrtime.bigint());
  };
  child.stdin.write(lines);
});
child.stdin.end();
await new Promise((resolve) => child.once('exit', resolve));
const seconds = ms(start, end) / 1000;
console.log(JSON.stringify({ startup_ms: ms(t0, initAnswered), calls: n, seconds,
  messages_per_second: n / seconds, errors }));
