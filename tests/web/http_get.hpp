// One GET with curl: the status, the headers as sent and the body, the
// path sent as written (--path-as-is), with no decompression.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/proc/proc.hpp"
#include "http/message.hpp"
#include "support/temp_dir.hpp"

namespace skav::testing {

struct HttpReply {
  // Stays at -1 when curl fails, so a test can tell no answer from an HTTP error.
  int status = -1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Ignores case in the name and returns the first match, also when a header is repeated.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (http::iequals(k, name)) return v;
    return std::nullopt;
  }
};

inline HttpReply http_get(std::uint16_t port, const std::string& path, std::vector<std::string> extra = {}) {
  TempDir tmp;
  const std::string body = tmp / "body";
  proc::Command c("curl");
  // The headers go to standard output and the body to a file, so a binary body cannot mix with the
  // lines parsed below.
  c.args({"-s", "-S", "--max-time", "30", "--path-as-is", "-D", "-", "-o", body});
  c.args(extra);
  c.arg("http://127.0.0.1:" + std::to_string(port) + path);
  auto r = c.run();
  HttpReply reply;
  // A 404 still counts as success for curl here, as --fail is not given.
  if (!r || !r->status.success()) return reply;
  std::size_t start = 0;
  bool first = true;
  while (start < r->out.size()) {
    std::size_t end = r->out.find("\r\n", start);
    if (end == std::string::npos) end = r->out.size();
    const std::string line = r->out.substr(start, end - start);
    start = end + 2;
    if (line.empty()) break;
    if (first) {
      first = false;
      // In "HTTP/1.1 200" the code starts at offset 9, after "HTTP/1.1 ", and ends at 12
      // characters.
      if (line.size() >= 12) reply.status = std::stoi(line.substr(9, 3));
      continue;
    }
    // Splits at the first colon, so a value such as localhost:3000 stays whole.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  std::ifstream in(body, std::ios::binary);
  reply.body.assign(std::istreambuf_iterator<char>(in), {});
  return reply;
}

}  // namespace skav::testing
