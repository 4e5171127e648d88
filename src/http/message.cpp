/*
 * Implements the request and response values: header lookup without regard to case over an ordered
 * list, route captures, the WebSocket upgrade test, ready-made responses, and body files in
 * memory. A body file is written and sealed in fill before the object takes its descriptor; moving
 * hands the descriptor on and destruction closes it. The files of the whole process share one
 * atomic count, raised in fill and lowered on failure or close, which bounds the descriptors they
 * use.
 */
#include "http/message.hpp"

#include "http/url.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include "base/ascii.hpp"

namespace skav::http {

namespace {

std::atomic<std::size_t> bodies_in_files{0};

// Zero when the limit cannot be read, so fill then makes no files. A soft limit of 1024 allows 256
// of them; from 4096 up kMaxFiles is the cap.
std::size_t max_body_files() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return std::min<std::size_t>(BodyFile::kMaxFiles, static_cast<std::size_t>(lim.rlim_cur / 4));
}

}  // namespace

BodyFile& BodyFile::operator=(BodyFile&& o) noexcept {
  if (this != &o) {
    this->~BodyFile();
    // The source is left with -1, so only one object closes the descriptor and lowers the count.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

BodyFile::~BodyFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  bodies_in_files.fetch_sub(1);
}

bool BodyFile::fill(std::string_view bytes) {
  if (fd_ >= 0 || bytes.size() < kMinBytes) return false;
  static const std::size_t most = max_body_files();
  // The slot is taken before the test, so threads racing here cannot together pass the bound: with
  // 256 allowed, the caller that reads 255 stays and one that reads 256 gives its slot back.
  if (bodies_in_files.fetch_add(1) >= most) {
    bodies_in_files.fetch_sub(1);
    return false;
  }
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would fail.
  const int fd = ::memfd_create("skav-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  bool ok = fd >= 0;
  // A write may take only part of the bytes, so the offset moves by what it took. EINTR repeats
  // the same piece; another error or a zero ends the loop with ok false.
  for (std::size_t off = 0; ok && off < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  // Sealed: what goes out is what the bytes were, whoever holds the file.
  ok = ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
  if (!ok) {
    if (fd >= 0) ::close(fd);
    bodies_in_files.fetch_sub(1);
    return false;
  }
  fd_ = fd;
  return true;
}

namespace {

char lower(char c) { return ascii_lower_char(c); }

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Patch: return "PATCH";
    case Method::Options: return "OPTIONS";
    case Method::Other: break;
  }
  return "OTHER";
}

Method method_from(std::string_view name) {
  // Methods are case-sensitive tokens.
  if (name == "GET") return Method::Get;
  if (name == "HEAD") return Method::Head;
  if (name == "POST") return Method::Post;
  if (name == "PUT") return Method::Put;
  if (name == "DELETE") return Method::Delete;
  if (name == "PATCH") return Method::Patch;
  if (name == "OPTIONS") return Method::Options;
  return Method::Other;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The view points into the stored field and may dangle after set, add or remove.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

// Old fields go before the new one is appended, so the header moves to the end of the order, and
// neither argument may view text held in these headers.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back({std::string(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::optional<std::string_view> visible_ascii(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  return value;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> Request::raw_param(std::string_view name) const {
  for (const auto& [k, v] : raw_params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// Starts from the raw capture because params is already decoded: "a%2Bb" stands there as "a+b",
// whose plus would then turn into a space. A capture that is missing or does not decode gives an
// empty string.
std::string Request::page_param(std::string_view name) const {
  return decode_page_address(raw_param(name).value_or("")).value_or("");
}

bool Request::is_websocket_upgrade() const {
  if (method != Method::Get) return false;
  auto upgrade = headers.get("Upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return false;
  auto connection = headers.get("Connection");
  if (!connection) return false;
  // "Connection: keep-alive, Upgrade"
  std::string_view c = *connection;
  while (!c.empty()) {
    std::size_t comma = c.find(',');
    std::string_view token = c.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (iequals(token, "upgrade")) return headers.has("Sec-WebSocket-Key");
    // Must come before the cut below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (comma == std::string_view::npos) break;
    c.remove_prefix(comma + 1);
  }
  return false;
}

Response Response::text(int status_code, std::string body) {
  Response r(status_code);
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::html(int status_code, std::string body) {
  Response r(status_code);
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(int status_code, std::string body) {
  Response r(status_code);
  r.headers.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::websocket(UpgradeHandler on_open) {
  Response r(101);
  r.upgrade = std::move(on_open);
  return r;
}

Response Response::streamed(std::string_view content_type, StreamHandler on_open) {
  Response r(200);
  r.headers.set("Content-Type", content_type);
  r.stream = std::move(on_open);
  return r;
}

}  // namespace skav::http
