// The memory the readers' own indexes take (engine::without_files, one per
// set of hidden pages, up to AccessGate::kMaxTwins kept): the resident
// size after loading a vault and after each copy, how much of a copy is
// its page records (the heap a plain copy of the file list takes), and
// what each part of the records takes alone.
//   <build>/bench/reader_index_memory_bench <vault> [readers]
//   (a vault from bench/gen_vault.py, e.g. --pages 20000)
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/vault_index.hpp"
#include "vault/vault.hpp"

namespace {

double heap_mb() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vault> [readers]\n", argv[0]);
    return 2;
  }
  const int readers = argc > 2 ? std::atoi(argv[2]) : 4;
  const double start = resident_mb();
  auto loaded = skav::vault::load({.dir = argv[1], .no_cache = true});
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().report().c_str());
    return 1;
  }
  const auto index = std::make_shared<const skav::engine::VaultIndex>(
      std::make_shared<const skav::vault::LoadedVault>(std::move(*loaded)));
  const double full = resident_mb();
  std::printf("pages %zu: the index %.1f MB\n", index->files().size(), full - start);
  std::vector<std::shared_ptr<const skav::engine::VaultIndex>> copies;
  double before = full;
  for (int r = 0; r < readers; ++r) {
    // Each reader denied another page: one copy each.
    copies.push_back(skav::engine::without_files(*index, {static_cast<std::size_t>(r) * 7}));
    const double now = resident_mb();
    std::printf("reader %d: +%.1f MB\n", r + 1, now - before);
    before = now;
  }
  const double records_before = heap_mb();
  const auto copy = std::make_unique<std::vector<skav::types::ParsedFile>>(index->files());
  const double records = heap_mb() - records_before;
  std::printf("per reader %.1f MB, of which page records %.1f MB (%.0f%%)\n", (before - full) / readers, records,
              100.0 * records / ((before - full) / readers));
  // Which parts of the records weigh: the heap each part takes alone.
  const auto part = [&](const char* name, auto keep) {
    const double at = heap_mb();
    auto c = std::make_unique<std::vector<skav::types::ParsedFile>>();
    c->reserve(index->files().size());
    for (const skav::types::ParsedFile& f : index->files()) keep(c->emplace_back(), f);
    std::printf("  %-28s %.1f MB\n", name, heap_mb() - at);
  };
  part("path and name", [](auto& g, const auto& f) {
    g.path = f.path;
    g.page_name = f.page_name;
  });
  part("links", [](auto& g, const auto& f) { g.links = f.links; });
  part("tvl blocks and diagnostics", [](auto& g, const auto& f) {
    g.tvl_blocks = f.tvl_blocks;
    g.diagnostics = f.diagnostics;
  });
  part("merkle leaves", [](auto& g, const auto& f) { g.merkle_leaves = f.merkle_leaves; });
  part("file merkle", [](auto& g, const auto& f) { g.file_merkle = f.file_merkle; });
  return 0;
}
