// Choosing a coding and what the layer leaves alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/compress/compress.hpp"
#include "http/compression.hpp"

namespace skav::testing {
namespace {

using http::Encoding;

// The rows go through choose_encoding directly, without a router. The highest weight wins, and
// among equal weights the server's own order decides: "gzip, deflate, br, zstd" gives all four
// weight 1 and brotli is taken.
TEST(Compression, ChoosesByWeightThenPreference) {
  struct Case {
    // nullopt stands for a request without the header, which a plain string could not tell from a
    // header with no value.
    std::optional<std::string> accept;
    Encoding want;
  };
  // With "br;q=0.5, gzip;q=0.8" gzip wins on weight although br wins a tie. In "*;q=0.1,
  // zstd;q=0.2" the star gives the unnamed codings 0.1, so zstd's 0.2 is higher. A weight that is
  // no number, as in "br;q=abc", loses even to 0.001.
  const std::vector<Case> cases = {
      {std::nullopt, Encoding::Identity},
      {"", Encoding::Identity},
      {"identity", Encoding::Identity},
      {"gzip", Encoding::Gzip},
      {"deflate", Encoding::Deflate},
      {"zstd", Encoding::Zstd},
      {"gzip, deflate, br", Encoding::Brotli},
      {"gzip, deflate, br, zstd", Encoding::Brotli},
      {"br;q=0.5, gzip;q=0.8", Encoding::Gzip},
      {"br;q=0, gzip", Encoding::Gzip},
      {"*", Encoding::Brotli},
      {"*;q=0.1, zstd;q=0.2", Encoding::Zstd},
      {"br;q=0, zstd;q=0, gzip;q=0, deflate;q=0", Encoding::Identity},
      {"GZIP", Encoding::Gzip},
      {"br;q=abc, gzip;q=0.001", Encoding::Gzip},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> v;
    // The view points into the row's own string, which outlives the call.
    if (c.accept) v = *c.accept;
    EXPECT_EQ(http::choose_encoding(v), c.want) << c.accept.value_or("(none)");
  }
}

// Sends one request through a fresh router with the compression layer, in process. The route is
// registered for GET, so a HEAD request here relies on the router answering HEAD from it.
http::Response run(const std::string& accept, http::Response res, http::Method method = http::Method::Get) {
  http::Router r;
  r.route(http::Method::Get, "/", [res](http::Request&) { return res; });
  r.layer(http::compression());
  http::Request q;
  q.method = method;
  q.path = "/";
  q.headers.set("Accept-Encoding", accept);
  return r.handle(q);
}

// 4000 equal bytes are well above the 32 from which the layer compresses. The decoders get 1 <<
// 20, or 1,048,576, as their bound, and value_or turns a failed decode into a plain mismatch with
// the body.
TEST(Compression, EachCodingDecodesToTheBody) {
  const std::string body(4000, 'x');
  const auto page = http::Response::html(200, body);
  auto br = run("br", page);
  EXPECT_EQ(br.headers.get("Content-Encoding"), "br");
  EXPECT_EQ(compress::brotli_decompress(br.body, 1 << 20).value_or(""), body);
  auto zs = run("zstd", page);
  EXPECT_EQ(zs.headers.get("Content-Encoding"), "zstd");
  EXPECT_EQ(compress::zstd_decompress(zs.body, 1 << 20).value_or(""), body);
  auto de = run("deflate", page);
  EXPECT_EQ(de.headers.get("Content-Encoding"), "deflate");
  EXPECT_EQ(compress::zlib_inflate(de.body, 1 << 20).value_or(""), body);
  auto gz = run("gzip", page);
  EXPECT_EQ(gz.headers.get("Content-Encoding"), "gzip");
  // The next two checks index the body, so a shorter one has to end the test here. They look for
  // 1f 8b, the bytes that open a gzip member.
  ASSERT_GE(gz.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz.body[1]), 0x8b);
  EXPECT_EQ(gz.headers.get("Vary"), "Accept-Encoding");
}

// A kept body is coded from its bytes, and the coded answer no longer
// claims the kept bytes or their tag.
TEST(Compression, ASharedBodyIsCodedFromItsBytes) {
  auto kept = std::make_shared<http::SharedBody>(http::SharedBody{std::string(4000, 'y'), "W/\"tag\""});
  http::Response page(200);
  page.headers.set("Content-Type", "text/html; charset=utf-8");
  page.shared_body = kept;
  const http::Response plain = run("identity", page);
  // The bytes live in shared_body and not in body, so the comparison goes through payload().
  EXPECT_EQ(plain.payload(), kept->bytes);
  EXPECT_EQ(plain.known_etag(), "W/\"tag\"");
  const http::Response zs = run("zstd", page);
  EXPECT_EQ(zs.headers.get("Content-Encoding"), "zstd");
  EXPECT_EQ(compress::zstd_decompress(zs.payload(), 1 << 20).value_or(""), kept->bytes);
  EXPECT_EQ(zs.known_etag(), "");
}

TEST(Compression, LeavesShortImagesAndBodilessAnswersAlone) {
  struct Case {
    std::string what;
    http::Response res;
    http::Method method = http::Method::Get;
    bool compressed;
  };
  auto typed = [](std::string type, std::size_t n, int status = 200) {
    http::Response r(status);
    r.headers.set("Content-Type", type);
    r.body = std::string(n, 'a');
    return r;
  };
  // At 100 bytes of HTML this answer would be compressed for its size and type; what exempts it is
  // the coding it already carries.
  http::Response encoded = typed("text/html", 100);
  encoded.headers.set("Content-Encoding", "br");
  const std::vector<Case> cases = {
      {"31 bytes", typed("text/html", 31), http::Method::Get, false},
      {"32 bytes", typed("text/html", 32), http::Method::Get, true},
      {"png", typed("image/png", 1000), http::Method::Get, false},
      {"svg", typed("image/svg+xml", 1000), http::Method::Get, true},
      {"event stream", typed("text/event-stream", 1000), http::Method::Get, false},
      {"grpc", typed("application/grpc", 1000), http::Method::Get, false},
      {"json", typed("application/json", 1000), http::Method::Get, true},
      {"head", typed("text/html", 1000), http::Method::Head, false},
      {"already encoded", encoded, http::Method::Get, false},
  };
  for (const Case& c : cases) {
    http::Response out = run("gzip", c.res, c.method);
    // Presence of the header is not enough: the "already encoded" row comes back with "br", which
    // has to count as not compressed by this layer.
    EXPECT_EQ(out.headers.has("Content-Encoding") && out.headers.get("Content-Encoding") == "gzip", c.compressed)
        << c.what;
  }
}

}  // namespace
}  // namespace skav::testing
