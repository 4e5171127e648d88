// The flush of live pages on a vault in a git repository, timed in process
// for the side-by-side comparison in flush_bench.sh:
//   flush_bench VAULT flush PAGE [runs]   median of one edit + flush_page
//   flush_bench VAULT recover N BATCHES  N pages with BATCHES logged batches
//                                        each: recover_all, then the same N
//                                        pages edited alike and flushed one
//                                        by one
// Prints "<name> <milliseconds>" lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "collab/flush.hpp"
#include "vault/change.hpp"

using namespace skav;
using Clock = std::chrono::steady_clock;

namespace {

struct Server {
  std::shared_ptr<collab::WalStore> wal;
  std::shared_ptr<collab::CrdtStore> store;
  collab::FlushEnv env;

  explicit Server(const std::string& root) {
    wal = std::make_shared<collab::WalStore>(collab::crdt_dir(root));
    collab::CrdtStore::Options o;
    o.capacity = 1000;
    store = std::make_shared<collab::CrdtStore>(root, collab::wal_edit_log(wal), o);
    env.vault_root = root;
    env.store = store;
    env.wal = wal;
    env.self_writes = std::make_shared<collab::SelfWriteSet>();
    // Each flush commits the page, as the server's does.
    env.git = std::make_shared<vault::GitHandle>(root);
    env.log = [](std::string_view l) {
      if (l.starts_with("warning") || l.starts_with("error") || l.find("error") != std::string_view::npos)
        std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data());
    };
  }
  void edit(const std::string& page, const std::string& text) {
    if (!store->get_or_load(page)) std::exit(1);
    collab::ClientOp op{{collab::Splice{0, 0, text}}, std::nullopt, std::nullopt};
    if (!store->apply_client_op(page, "bench", op, {})) std::exit(1);
  }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The first `n` pages by path, named by their path without ".md".
std::vector<std::string> first_pages(const std::string& root, int n) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_regular_file() && rel.ends_with(".md") && !rel.starts_with("."))
      out.push_back(rel.substr(0, rel.size() - 3));
  }
  std::sort(out.begin(), out.end());
  out.resize(std::min<std::size_t>(out.size(), static_cast<std::size_t>(n)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: flush_bench VAULT flush PAGE [runs] | VAULT recover N BATCHES\n");
    return 2;
  }
  const std::string root = argv[1], mode = argv[2];
  if (mode == "flush") {
    const std::string page = argv[3];
    const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
    Server s(root);
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      s.edit(page, "flush edit " + std::to_string(i) + "\n");
      auto t = Clock::now();
      auto r = collab::flush_page(s.env, page);
      ms.push_back(ms_since(t));
      if (!r || !r->warnings.empty()) {
        std::fprintf(stderr, "flush failed%s\n", r && !r->warnings.empty() ? (": " + r->warnings[0]).c_str() : "");
        return 1;
      }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("flush %.1f\n", ms[ms.size() / 2]);
    return 0;
  }
  const int n = std::atoi(argv[3]);
  const int batches = argc > 4 ? std::atoi(argv[4]) : 1000;
  const std::vector<std::string> pages = first_pages(root, n);
  {
    Server s(root);
    for (const std::string& p : pages) {
      for (int b = 0; b < batches; ++b) s.edit(p, "r");
    }
  }  // a crash: the logs stay
  {
    Server s(root);
    auto t = Clock::now();
    collab::recover_all(s.env);
    std::printf("recover %.1f\n", ms_since(t));
    if (!s.wal->list_pending().empty()) {
      std::fprintf(stderr, "logs left pending\n");
      return 1;
    }
  }
  {
    Server s(root);
    for (const std::string& p : pages) s.edit(p, std::string(static_cast<std::size_t>(batches), 'f'));
    auto t = Clock::now();
    for (const std::string& p : pages) {
      if (!collab::flush_page(s.env, p)) return 1;
    }
    std::printf("flushes %.1f\n", ms_since(t));
  }
  return 0;
}
