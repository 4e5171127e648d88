/*
 * Middleware that compresses response bodies with the coding the client prefers. The layer picks a
 * coding from Accept-Encoding, runs the rest of the chain, then passes the response through a
 * series of checks, each of which can return it uncoded. Only a response that passes them all is
 * encoded and has its body and headers swapped together. No state is kept between requests.
 */
#include "http/compression.hpp"

#include <array>
#include <charconv>
#include <string>

#include "base/compress/compress.hpp"

namespace skav::http {

namespace {

// Bodies shorter than this gain nothing from a coding.
constexpr std::size_t kMinSize = 32;
// Brotli's own default (11) is meant for files compressed once; answers
// are compressed on every request.
constexpr int kBrotliQuality = 4;
constexpr int kBrotliWindow = 22;

// Order matters twice: earlier entries win ties in weight, and choose_encoding indexes its weights
// by position here.
constexpr std::array<Encoding, 4> kPreference = {Encoding::Brotli, Encoding::Zstd, Encoding::Gzip, Encoding::Deflate};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A weight as thousandths; a malformed one counts as 0.
int weight(std::string_view params) {
  // Without a q parameter the weight is full. "q=0.25" gives 0 * 1000 + 200 + 50 = 250.
  int w = 1000;
  while (!params.empty()) {
    const std::size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view v = p.substr(2);
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return 0;
    int whole = v[0] - '0';
    int thousandths = 0;
    if (v.size() > 1) {
      // At most three decimals fit, so scale is still at least 1 for each digit read.
      if (v[1] != '.' || v.size() > 5) return 0;
      int scale = 100;
      for (char c : v.substr(2)) {
        if (c < '0' || c > '9') return 0;
        thousandths += (c - '0') * scale;
        scale /= 10;
      }
    }
    w = whole * 1000 + thousandths;
    // Rejects values such as "1.5", which the first-digit test lets through.
    if (w > 1000) return 0;
  }
  return w;
}

bool compressible_type(std::optional<std::string_view> content_type) {
  if (!content_type) return true;
  std::string_view t = *content_type;
  // The character after the prefix is checked so that "application/grpc-web" still counts as
  // compressible.
  if (t.substr(0, 16) == "application/grpc" && (t.size() == 16 || t[16] == ';' || t[16] == '+')) return false;
  // SVG is text, unlike most image formats, which are already compressed.
  if (t.substr(0, 6) == "image/") return t.substr(0, 13) == "image/svg+xml";
  if (t.substr(0, 17) == "text/event-stream") return false;
  return true;
}

Result<std::string> encode(Encoding e, std::string_view body) {
  switch (e) {
    case Encoding::Brotli: return compress::brotli_compress(body, kBrotliQuality, kBrotliWindow);
    case Encoding::Zstd: return compress::zstd_compress(body);
    case Encoding::Gzip: return compress::gzip_compress(body);
    // HTTP's "deflate" means the zlib format, not a raw deflate stream.
    case Encoding::Deflate: return compress::zlib_deflate(body);
    case Encoding::Identity: break;
  }
  return std::string(body);
}

}  // namespace

std::string_view encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Brotli: return "br";
    case Encoding::Zstd: return "zstd";
    case Encoding::Gzip: return "gzip";
    case Encoding::Deflate: return "deflate";
    case Encoding::Identity: break;
  }
  return "identity";
}

Encoding choose_encoding(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return Encoding::Identity;
  // -1 marks a coding the header doesn't name, which then takes the weight of "*"; an explicit 0
  // stays a refusal.
  std::array<int, 4> w = {-1, -1, -1, -1};
  int any = -1;
  std::string_view list = *accept_encoding;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view name = trim(item.substr(0, semi));
    const int q = semi == std::string_view::npos ? 1000 : weight(item.substr(semi + 1));
    if (name == "*") {
      any = q;
      continue;
    }
    for (std::size_t i = 0; i < kPreference.size(); ++i)
      if (iequals(name, encoding_name(kPreference[i])) || (kPreference[i] == Encoding::Gzip && iequals(name, "x-gzip")))
        w[i] = q;
  }
  Encoding best = Encoding::Identity;
  int best_w = 0;
  for (std::size_t i = 0; i < kPreference.size(); ++i) {
    const int q = w[i] >= 0 ? w[i] : any;
    // Strictly greater, so weight 0 is never chosen and ties keep the earlier coding. "gzip,
    // br;q=0.5, *;q=0.1" weighs 500, 100, 1000, 100 and yields gzip.
    if (q > best_w) {
      best_w = q;
      best = kPreference[i];
    }
  }
  return best;
}

Layer compression() {
  return [](Request& request, Next next) {
    const bool head = request.method == Method::Head;
    const Encoding wanted = choose_encoding(request.headers.get("Accept-Encoding"));
    Response res = next(request);
    if (res.upgrade || res.stream || res.status < 200 || res.status == 204 || res.status == 304) return res;
    if (res.headers.has("Content-Encoding")) return res;
    if (!compressible_type(res.headers.get("Content-Type"))) return res;
    if (res.payload().size() < kMinSize) return res;
    // Added even when the body stays uncoded, because a cache must know that another
    // Accept-Encoding could get a different answer.
    res.headers.add("Vary", "Accept-Encoding");
    if (head || wanted == Encoding::Identity) return res;
    auto coded = encode(wanted, res.payload());
    if (!coded) return res;  // the body goes out as it is
    res.body = std::move(*coded);
    // The other body holders are emptied so the uncoded bytes don't linger beside the coded ones.
    res.fixed_body = {};
    res.shared_body = nullptr;
    res.headers.set("Content-Encoding", encoding_name(wanted));
    // Any length set earlier counted the uncoded bytes.
    res.headers.remove("Content-Length");
    return res;
  };
}

}  // namespace skav::http
