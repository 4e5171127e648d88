// hooks_bench: prints the measured figures, one per line.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "base/proc/proc.hpp"
#include "base/text/utf8.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "hooks/persistent/persistent_hook.hpp"
#include "timing.hpp"

using namespace std::chrono_literals;
using skav::bench::best_of;
using skav::bench::Clock;
using skav::bench::seconds_since;
namespace lc = skav::hooks::lifecycle;
namespace hp = skav::hooks::persistent;

namespace {

std::string write_script(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), 0755);
  return path;
}

// The reference hook, on Debian's python3 (a version-manager shim can take
// seconds to start): it parses each request and writes its reply with the
// standard library's JSON, on bytes, as a hook author would.
const char* kEchoHook = R"(#!/usr/bin/python3
import sys, json
out = sys.stdout.buffer
out.write(b'{"skav_ast":1,"hook":"echo","version":"1","ready":true}\n')
out.flush()
# A large read buffer: a long page arrives in a few reads.
for line in open(sys.stdin.fileno(), 'rb', buffering=1 << 20, closefd=False):
    # Strict decoding: json.loads on bytes decodes with "surrogatepass",
    # which is many times slower on a long page.
    m = json.loads(line.decode())
    if m['type'] == 'shutdown':
        break
    payload = json.dumps(m.get('payload'), ensure_ascii=False, separators=(',', ':'))
    out.write(b''.join((b'{"type":"result","payload":', payload.encode(), b'}\n')))
    out.flush()
)";

// The cheapest hook that still answers with the page, run as this program
// with --cutting-hook: it cuts the payload out of the request bytes without
// parsing and answers with one write, so the round trip through it is
// skav's framing, JSON and thread handover, and the pipe.
bool write_all(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int cutting_hook() {
  constexpr std::string_view kHead = R"({"type":"result","payload":)";
  constexpr std::string_view kFrom = R"("payload":)";
  constexpr std::string_view kTo = R"(,"deadline_ms":)";
  if (!write_all(R"({"skav_ast":1,"hook":"cut","version":"1","ready":true})"
                 "\n"))
    return 1;
  std::string buf(1 << 20, '\0');
  std::size_t len = 0, scan = 0;
  for (;;) {
    const void* nl = std::memchr(buf.data() + scan, '\n', len - scan);
    if (!nl) {
      scan = len;
      if (buf.size() - len < (1 << 19)) buf.resize(buf.size() * 2);
      const ssize_t n = ::read(0, buf.data() + len, buf.size() - len);
      if (n <= 0) return 0;
      len += static_cast<std::size_t>(n);
      continue;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
    const std::string_view line(buf.data(), end);
    if (line.starts_with(R"({"type":"shutdown")")) return 0;
    const std::size_t from = line.find(kFrom), to = line.rfind(kTo);
    if (from == std::string_view::npos || to == std::string_view::npos || to < from) return 1;
    std::string reply;
    reply.reserve(kHead.size() + (to - from) + 2);
    reply.append(kHead).append(line.substr(from + kFrom.size(), to - from - kFrom.size())).append("}\n");
    if (!write_all(reply)) return 1;
    std::memmove(buf.data(), buf.data() + end + 1, len - end - 1);
    len -= end + 1;
    scan = 0;
  }
}

std::unique_ptr<hp::PersistentHook> start(skav::proc::Command command, const char* name) {
  auto h = hp::PersistentHook::spawn(std::move(command), name, hp::HookStage::PreParse, 30000ms, 1000ms);
  if (!h) {
    std::fprintf(stderr, "%s\n", h.error().display().c_str());
    return nullptr;
  }
  return std::move(*h);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--cutting-hook") return cutting_hook();
  char tmpl[] = "/tmp/skav-hooks-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;

  // 1. Lifecycle hook over the bare process start.
  write_script(root + "/.skav/hooks/post-index", "#!/bin/sh\ntrue\n");
  const lc::LifecycleHookSet set = lc::discover(root, std::nullopt);
  const lc::LifecycleEnv env{root, "", "0.6.1", {}};
  constexpr int kRuns = 50;
  const double direct = best_of(kRuns, [] { (void)skav::proc::Command("sh").arg("-c").arg("true").run(); });
  const double hook = best_of(kRuns, [&] { (void)lc::run_point(set, "post-index", "{\"hook\":\"post-index\"}", env); });
  std::printf("sh -c true direct: %.2f ms\n", direct * 1e3);
  std::printf("trivial lifecycle hook: %.2f ms (extra %.2f ms)\n", hook * 1e3, (hook - direct) * 1e3);

  // 2. skav's own steps on a 10 MiB page, in process: the request text,
  // the UTF-8 check and the parse of the reply line.
  const std::size_t big = std::size_t{10u << 20} - 200;
  {
    const skav::json::Value page(std::string(big, 'a'));
    const hp::HookRequest req = hp::request::Run{"p", nullptr, page, 10000};
    std::string reply;
    const double ser = best_of(10, [&] { reply = hp::request_text(req); });
    reply = R"({"type":"result","payload":)" + *skav::json::to_compact(page) + "}";
    volatile bool valid = false;
    const double utf8 = best_of(10, [&] { valid = skav::text::is_valid_utf8(reply); });
    const double parse = best_of(10, [&] { (void)hp::read_message(reply); });
    std::printf("10 MiB steps: request text %.2f ms, utf-8 check %.2f ms, reply parse %.2f ms\n", ser * 1e3, utf8 * 1e3,
                parse * 1e3);
  }

  // 3. Persistent round trips, through the cheapest hook (skav's share)
  // and through the reference hook (the whole exchange).
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto cut = start(std::move(skav::proc::Command(self).arg("--cutting-hook")), "cut");
  auto echo = start(skav::proc::Command(write_script(root + "/echo.py", kEchoHook)), "echo");
  if (!cut || !echo) return 1;
  for (std::size_t size : {std::size_t{10'000}, big}) {
    const skav::json::Value page(std::string(size, 'a'));
    const double tc = best_of(20, [&] { (void)cut->run("p", nullptr, page, 10000); });
    const double te = best_of(20, [&] { (void)echo->run("p", nullptr, page, 10000); });
    std::printf("persistent round trip %zu bytes: %.3f ms (cutting hook %.3f ms)\n", size, te * 1e3, tc * 1e3);
  }

  // 4. 10,000 pages through one transform hook.
  std::string doc =
      R"({"ast_version":"1.0","type":"Document","position":{"start_line":1,"start_col":1,"end_line":3,"end_col":1},"children":[)";
  for (int i = 0; i < 20; ++i)
    doc +=
        std::string(i ? "," : "") +
        R"({"type":"Paragraph","position":{"start_line":1,"start_col":1,"end_line":1,"end_col":40},"children":[{"type":"Text","text":"Some words of a page paragraph here.","position":{"start_line":1,"start_col":1,"end_line":1,"end_col":40}}]})";
  doc += "]}";
  auto ast = skav::json::from_text<skav::json::Value>(doc);
  const auto t0 = Clock::now();
  for (int i = 0; i < 10'000; ++i) (void)echo->run("page-" + std::to_string(i), nullptr, *ast, 10000);
  const double all = seconds_since(t0);
  std::printf("10000 transform pages (%zu-byte AST): %.2f s, %.0f pages/s\n", doc.size(), all, 10'000 / all);

  cut.reset();
  echo.reset();
  std::filesystem::remove_all(root);
  return 0;
}
