// hooks_bench: prints the measured figures, one per line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/proc/proc.hpp"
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

// Echoes each run's payload back: the round trip is skav's framing and
// JSON plus the hook's, nothing else.
const char* kEchoHook = R"(#!/usr/bin/env python3
import sys, json
print('{"skav_ast":1,"hook":"echo","version":"1","ready":true}', flush=True)
for line in sys.stdin:
    m = json.loads(line)
    if m['type'] == 'shutdown':
        break
    sys.stdout.write(json.dumps({'type': 'result', 'payload': m.get('payload')}) + '\n')
    sys.stdout.flush()
)";

}  // namespace

int main() {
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

  // 2. Persistent round trips.
  const std::string echo = write_script(root + "/echo.py", kEchoHook);
  auto h = hp::PersistentHook::spawn(skav::proc::Command(echo), "echo", hp::HookStage::PreParse, 5000ms, 1000ms);
  if (!h) {
    std::fprintf(stderr, "%s\n", h.error().display().c_str());
    return 1;
  }
  for (std::size_t size : {std::size_t{10'000}, std::size_t{10u << 20} - 200}) {
    const std::string page(size, 'a');
    const double t = best_of(20, [&] { (void)(*h)->run("p", nullptr, page, 10000); });
    std::printf("persistent round trip %zu bytes: %.3f ms\n", size, t * 1e3);
  }

  // 3. 10,000 pages through one transform hook.
  std::string doc = R"({"ast_version":"1.0","type":"Document","position":{"start_line":1,"start_col":1,"end_line":3,"end_col":1},"children":[)";
  for (int i = 0; i < 20; ++i)
    doc += std::string(i ? "," : "") +
           R"({"type":"Paragraph","position":{"start_line":1,"start_col":1,"end_line":1,"end_col":40},"children":[{"type":"Text","text":"Some words of a page paragraph here.","position":{"start_line":1,"start_col":1,"end_line":1,"end_col":40}}]})";
  doc += "]}";
  auto ast = skav::json::from_text<skav::json::Value>(doc);
  const auto t0 = Clock::now();
  for (int i = 0; i < 10'000; ++i) (void)(*h)->run("page-" + std::to_string(i), nullptr, *ast, 10000);
  const double all = seconds_since(t0);
  std::printf("10000 transform pages (%zu-byte AST): %.2f s, %.0f pages/s\n", doc.size(), all, 10'000 / all);

  h->reset();
  std::filesystem::remove_all(root);
  return 0;
}
