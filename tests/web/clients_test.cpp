// Real clients against the application's outer layers in process: Node's
// fetch and node:zlib decode br, gzip and deflate, the zstd program decodes
// zstd, and each gives back the identity body.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "http/compression.hpp"
#include "http/test_server.hpp"
#include "support/temp_dir.hpp"
#include "web/layers/layers.hpp"

namespace skav::testing {
namespace {

// Both tests serve one fixed page through a small router with the security header, ETag and
// compression layers, then have outside programs fetch and decode it over a real connection. The
// router's handler and the comparisons take their bytes from the same function, so it has to
// return the same text on every call. Node covers gzip, deflate and br; curl and the zstd program
// cover zstd, and curl then decodes once more by itself.
std::string page_body() {
  std::string body = "<!DOCTYPE html>\n<html><body>\n";
  // The escaped bytes are the UTF-8 form of é, which puts non-ASCII text through every coder. The
  // letter t is no hex digit, so it ends the escape before it; a letter from a to f there would be
  // read into the escape.
  for (int i = 0; i < 200; ++i) body += "<p>Line " + std::to_string(i) + " of the page, \xC3\xA9t\xC3\xA9.</p>\n";
  return body + "</body></html>\n";
}

http::Router app() {
  http::Router r;
  r.route(http::Method::Get, "/page", [](http::Request&) { return http::Response::html(200, page_body()); });
  r.layer(web::security_headers());
  r.layer(web::etag_mw());
  r.layer(http::compression());
  return r;
}

TEST(Clients, NodeFetchAndZlibDecodeEachCoding) {
  TestServer server(app());
  TempDir tmp;
  const std::string expected = tmp / "expected.html";
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before node reads it.
  std::ofstream(expected, std::ios::binary) << page_body();
  const std::string script = tmp / "check.mjs";
  // http.get leaves the body coded, so the script can check the Content-Encoding header and decode
  // by hand; fetch decodes by itself and checks the same coding a second way. Each mismatch prints
  // its own line, so one run reports them all.
  std::ofstream(script) << R"JS(
import http from 'node:http';
import zlib from 'node:zlib';
import fs from 'node:fs';
const [port, expectedPath] = process.argv.slice(2);
const expected = fs.readFileSync(expectedPath);
const raw = (enc) => new Promise((resolve, reject) => {
  http.get({ host: '127.0.0.1', port, path: '/page', headers: { 'Accept-Encoding': enc, Host: 'localhost' } }, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => resolve({ headers: res.headers, body: Buffer.concat(chunks) }));
  }).on('error', reject);
});
const decoders = { gzip: zlib.gunzipSync, deflate: zlib.inflateSync, br: zlib.brotliDecompressSync };
let failed = false;
for (const [enc, decode] of Object.entries(decoders)) {
  const r = await raw(enc);
  if (r.headers['content-encoding'] !== enc) { console.log(`${enc}: coded as ${r.headers['content-encoding']}`); failed = true; continue; }
  if (!decode(r.body).equals(expected)) { console.log(`${enc}: zlib gives another body`); failed = true; }
  const f = await fetch(`http://127.0.0.1:${port}/page`, { headers: { 'Accept-Encoding': enc } });
  const text = Buffer.from(await f.arrayBuffer());
  if (!text.equals(expected)) { console.log(`${enc}: fetch gives another body`); failed = true; }
  if (f.headers.get('vary') !== 'Accept-Encoding') { console.log(`${enc}: vary ${f.headers.get('vary')}`); failed = true; }
}
const plain = await raw('identity');
if (!plain.body.equals(expected) || plain.headers['content-encoding']) { console.log('identity differs'); failed = true; }
console.log(failed ? 'FAILED' : 'OK');
)JS";
  proc::Command node("node");
  node.args({script, std::to_string(server.port()), expected});
  auto r = node.run();
  ASSERT_TRUE(r);
  // The whole output is compared, so a script that dies early and prints nothing fails here too.
  EXPECT_EQ(r->out, "OK\n") << r->out << r->err;
}

TEST(Clients, CurlAndTheZstdProgramDecodeZstd) {
  TestServer server(app());
  TempDir tmp;
  const std::string coded = tmp / "page.zst";
  proc::Command curl("curl");
  // Without --compressed curl saves the body as it was sent, which leaves the decoding to the zstd
  // program below.
  curl.args({"-s", "-S", "-H", "Accept-Encoding: zstd", "-D", tmp / "headers", "-o", coded,
             "http://127.0.0.1:" + std::to_string(server.port()) + "/page"});
  auto got = curl.run();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status.code, 0) << got->err;
  std::ifstream h(tmp / "headers");
  std::string headers((std::istreambuf_iterator<char>(h)), {});
  EXPECT_NE(headers.find("Content-Encoding: zstd"), std::string::npos) << headers;
  proc::Command zstd("zstd");
  zstd.args({"-d", "-c", coded});
  auto plain = zstd.run();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->out, page_body());

  // curl's own decoding of the codings it knows.
  proc::Command compressed("curl");
  // Here curl itself names the codings it was built with, so which one is exercised depends on the
  // installed curl.
  compressed.args({"-s", "--compressed", "http://127.0.0.1:" + std::to_string(server.port()) + "/page"});
  auto decoded = compressed.run();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->out, page_body());
}

}  // namespace
}  // namespace skav::testing
