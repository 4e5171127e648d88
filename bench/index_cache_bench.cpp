// Throughput of the index cache: CacheIndex::save and CacheIndex::load of a
// generated 10,000-page vault (about 20 links and 30 block leaves a page),
// reading from the summary beside index.json (whole and lean records) and
// from index.json alone, with the time Python's json module takes to read
// the same file.
// Usage: index_cache_bench [pages]
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/fs/fs.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"

namespace types = skav::types;

namespace {

using Clock = std::chrono::steady_clock;

// Draws one of 15 words, since 15 pointers divided by the size of one gives the array length, so a
// word can be added without touching the modulus. Three of them hold non-ASCII letters, which puts
// multi-byte UTF-8 into names, paths, links and headings.
std::string word(std::mt19937_64& rng) {
  static const char* kWords[] = {"alpha", "beta",   "gamma",   "notes", "plan",    "research", "daily", "projects",
                                 "ideas", "review", "meeting", "café",  "archive", "über",     "naïve"};
  return kWords[rng() % (sizeof kWords / sizeof *kWords)];
}

// Takes one generator draw per byte and keeps its low 8 bits. Adding or removing a draw here
// shifts everything generated after it.
types::Hash32 hash(std::mt19937_64& rng) {
  types::Hash32 h;
  for (auto& b : h.bytes) b = static_cast<std::uint8_t>(rng());
  return h;
}

// Each kind has about one chance in five. Case 3 matters beyond this function: page() sees a
// TvlBlock and adds matching records elsewhere in the file.
types::LeafType leaf_kind(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0: return types::leaf::Heading{static_cast<std::uint8_t>(rng() % 6 + 1)};
    case 1: return types::leaf::CodeBlock{std::string("rust")};
    case 2: return types::leaf::List{rng() % 2 == 0};
    case 3: return types::leaf::TvlBlock{};
    default: return types::leaf::Paragraph{};
  }
}

// Builds one synthetic record from the shared generator. The number n goes into the name and so
// into the path, which keeps paths distinct even when the same words are drawn; main relies on
// that when it compares record counts and keys a map by path.
types::ParsedFile page(std::mt19937_64& rng, int n) {
  types::ParsedFile pf;
  pf.page_name = word(rng) + "-" + std::to_string(n);
  pf.path = word(rng) + "/" + pf.page_name + ".md";
  pf.mtime = types::file_time_from_unix(1'700'000'000 + static_cast<std::int64_t>(rng() % 10'000'000),
                                        static_cast<std::int64_t>(rng() % 1'000'000'000));
  for (int i = 0; i < 20; ++i) {
    types::WikiLink l;
    l.target_page = word(rng) + "-" + std::to_string(rng() % 10000);
    l.raw_target = l.target_page;
    // Heading and alias are set on only some links, so the cache holds both filled and absent
    // optional fields. The alias carries double quotes, which JSON has to escape.
    if (rng() % 3 == 0) l.heading = "Section " + word(rng);
    if (rng() % 4 == 0) l.alias = "the " + word(rng) + " \"page\"";
    l.is_embed = rng() % 10 == 0;
    l.line = static_cast<std::uint32_t>(rng() % 400 + 1);
    l.column = static_cast<std::uint32_t>(rng() % 80 + 1);
    pf.links.push_back(std::move(l));
  }
  types::FileMerkle m;
  m.root_hash = hash(rng);
  std::uint32_t line = 1;
  for (int i = 0; i < 30; ++i) {
    types::MerkleLeaf leaf;
    leaf.node_type = leaf_kind(rng);
    leaf.start_line = line;
    leaf.end_line = line + static_cast<std::uint32_t>(rng() % 6);
    // Leaves one line between leaves, so ranges rise and never overlap. A leaf starting at 1 with
    // a draw of 3 ends at 4, and the next starts at 6.
    line = leaf.end_line + 2;
    leaf.hash = hash(rng);
    // A TvlBlock leaf is recorded in three places that must agree: its own hashes, the block text
    // in the page, and the entry in the file's Merkle data with the same start line and hashes.
    // This has to come before the leaf is moved into the page below.
    if (std::holds_alternative<types::leaf::TvlBlock>(leaf.node_type)) {
      leaf.tvl_hashes = types::TvlLeafHash{hash(rng), hash(rng)};
      pf.tvl_blocks.push_back({pf.path, pf.page_name, leaf.start_line, leaf.end_line, "normally r: a -> b.\n"});
      m.tvl_leaves.push_back({leaf.start_line, leaf.tvl_hashes->content_hash, leaf.tvl_hashes->ast_hash, 0, {}});
    }
    if (rng() % 8 == 0) leaf.block_id = "b" + std::to_string(i);
    pf.merkle_leaves.push_back(std::move(leaf));
  }
  // The range end is the number of tvl leaves, so the section can only be added after the loop and
  // before m is moved into the page.
  m.sections.push_back({1, "Intro " + word(rng), 1, {0, m.tvl_leaves.size()}, hash(rng)});
  pf.file_merkle = std::move(m);
  if (rng() % 5 == 0) pf.diagnostics.push_back({types::DiagnosticLevel::Warning, "empty wikilink", pf.path, 3, 4});
  return pf;
}

// The root hash callback given to save. It XORs the hashes byte by byte and ignores the paths, so
// the order of the pairs does not matter and two equal hashes cancel out. It costs little beside
// the save being timed.
types::Hash32 fold(const std::vector<std::pair<std::string, types::Hash32>>& pairs) {
  types::Hash32 out;
  for (const auto& [p, h] : pairs) {
    for (std::size_t i = 0; i < 32; ++i) out.bytes[i] ^= h.bytes[i];
  }
  return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

// Generates all pages before any clock starts. The fixed seed repeats the same draws on each run,
// so timings of two builds compare like with like.
int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::mt19937_64 rng(42);
  std::vector<types::ParsedFile> files;
  files.reserve(static_cast<std::size_t>(pages));
  for (int i = 0; i < pages; ++i) files.push_back(page(rng, i));

  std::string root = (std::filesystem::temp_directory_path() / "skav-index-cache-bench").string();
  // A run that ends early on a failed save or load leaves its directory behind, so leftovers are
  // cleared before starting.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::string path = types::CacheIndex::file_path(root);

  constexpr int kRounds = 3;
  // Each figure is the minimum over the rounds; the large start value is replaced in the first
  // one.
  double best_write = 1e9, best_read = 1e9, best_summary = 1e9, best_lean = 1e9;
  const std::string summary_path = types::IndexSummary::file_path(root);
  double summary_mb = 0;
  // The order inside a round matters. The save writes index.json and the summary, both summary
  // reads follow, and only then is the summary deleted so that the last load has index.json alone.
  // The next round's save puts the summary back.
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    auto saved = types::CacheIndex::save(root, files, fold);
    best_write = std::min(best_write, seconds_since(t0));
    if (!saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().message().c_str());
      return 1;
    }
    summary_mb = static_cast<double>(std::filesystem::file_size(summary_path)) / 1e6;
    t0 = Clock::now();
    auto whole = types::CacheIndex::load(root);
    best_summary = std::min(best_summary, seconds_since(t0));
    t0 = Clock::now();
    auto lean = types::read_index_cache(root, types::RecordParts::Lean);
    best_lean = std::min(best_lean, seconds_since(t0));
    std::filesystem::remove(summary_path);
    t0 = Clock::now();
    auto loaded = types::CacheIndex::load(root);
    best_read = std::min(best_read, seconds_since(t0));
    // Runs after the clocks have stopped. Both layers of each result are tested before it is
    // dereferenced. The whole records from the summary must equal those parsed from JSON, while
    // the lean result is compared by file count only.
    if (!loaded || !*loaded || (*loaded)->size() != files.size() || !whole || !*whole || **whole != **loaded || !lean ||
        !*lean || (*lean)->doc.files.size() != files.size()) {
      std::fprintf(stderr, "load failed\n");
      return 1;
    }
  }
  // Measured while index.json is still the one save wrote, since the rounds below overwrite it.
  // This size is the basis of all the MB/s figures: 60 MB in 0.3 s prints as 200 MB/s.
  double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  // The parts of a save: serialising alone, and the atomic write alone.
  types::CacheIndex idx;
  for (const auto& f : files) idx.files.emplace(f.path, f);
  double best_serialise = 1e9, best_file = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    auto text = idx.to_json();
    best_serialise = std::min(best_serialise, seconds_since(t0));
    t0 = Clock::now();
    (void)skav::fs::write_file_atomic(path, *text);
    best_file = std::min(best_file, seconds_since(t0));
  }

  // Python reads the file left by the last atomic write above. It runs once, and its time includes
  // starting the shell and the interpreter.
  std::string cmd = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + path + "'";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double python = seconds_since(t0);

  std::printf("index.json: %d pages, %.1f MB\n", pages, mb);
  std::printf("save (serialise + atomic write): %.3f s, %.0f MB/s\n", best_write, mb / best_write);
  std::printf("  of which serialising:           %.3f s, %.0f MB/s\n", best_serialise, mb / best_serialise);
  std::printf("  of which the atomic write:      %.3f s, %.0f MB/s\n", best_file, mb / best_file);
  std::printf("load (read + parse):             %.3f s, %.0f MB/s\n", best_read, mb / best_read);
  std::printf("index.summary: %.1f MB\n", summary_mb);
  std::printf("load from the summary, whole:    %.3f s\n", best_summary);
  std::printf("load from the summary, lean:     %.3f s\n", best_lean);
  // A machine without python3 gives a non-zero status, which costs only this row and not the
  // benchmark.
  if (rc == 0) {
    std::printf("python3 json.load:               %.3f s, %.0f MB/s\n", python, mb / python);
  } else {
    std::printf("python3 json.load: failed to run\n");
  }
  std::filesystem::remove_all(root);
  return 0;
}
