// Throughput of the JSON layer on a generated index cache of page records
// (~50 MB pretty): typed reading, free-form reading, and both writers.
// Usage: json_bench [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/json/json.hpp"
#include "json/models.hpp"

namespace json = skav::json;
using namespace models;

namespace {

std::string word(std::mt19937_64& rng) {
  static const char* kWords[] = {"alpha", "beta",   "gamma",   "notes",   "plan", "research", "daily", "projects",
                                 "ideas", "review", "meeting", "archive", "café", "über",     "naïve"};
  return kWords[rng() % (sizeof kWords / sizeof *kWords)];
}

// Gives 64 hex digits, the text form of 32 bytes, at one generator draw per digit.
std::string hex64(std::mt19937_64& rng) {
  static const char* kHex = "0123456789abcdef";
  std::string s(64, '0');
  for (char& c : s) c = kHex[rng() % 16];
  return s;
}

LeafType leaf_kind(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return Heading{static_cast<std::uint8_t>(rng() % 6 + 1)};
    case 1: return CodeBlock{std::string("rust")};
    case 2: return List{rng() % 2 == 0};
    default: return Paragraph{};
  }
}

// Builds one record whose list lengths vary from page to page. The number n makes the path
// distinct, so no page replaces another in the map main fills.
ParsedFile page(std::mt19937_64& rng, int n) {
  ParsedFile pf;
  pf.page_name = word(rng) + "-" + std::to_string(n);
  pf.path = word(rng) + "/" + pf.page_name + ".md";
  // Adds a fraction to the whole seconds so that the number has many digits to write and parse: a
  // draw of 12345678 adds 1.2345678 s, and the most it can add is just under 10 s.
  pf.mtime = 1700000000.0 + static_cast<double>(rng() % 100000000) / 1e7;
  // The count is drawn once, in the loop's initialiser, and gives 0 to 11 links, so some pages
  // have an empty list.
  for (int i = 0, k = static_cast<int>(rng() % 12); i < k; ++i) {
    WikiLink l;
    l.target_page = word(rng) + "-" + std::to_string(rng() % 5000);
    l.raw_target = l.target_page;
    if (rng() % 3 == 0) l.heading = "Section " + word(rng);
    if (rng() % 4 == 0) l.alias = "the " + word(rng) + " \"page\"";
    l.is_embed = rng() % 10 == 0;
    l.line = static_cast<std::uint32_t>(rng() % 400 + 1);
    l.column = static_cast<std::uint32_t>(rng() % 80 + 1);
    pf.links.push_back(std::move(l));
  }
  if (rng() % 5 == 0) pf.diagnostics.push_back({DiagnosticLevel::Warning, "empty wikilink", pf.path, 3, 7});
  for (int i = 0, k = static_cast<int>(rng() % 16 + 1); i < k; ++i) {
    MerkleLeaf leaf;
    leaf.node_type = leaf_kind(rng);
    leaf.start_line = static_cast<std::uint32_t>(i * 4 + 1);
    leaf.end_line = leaf.start_line + 3;
    leaf.hash = hex64(rng);
    if (rng() % 6 == 0) leaf.tvl_hashes = TvlLeafHash{hex64(rng), hex64(rng)};
    if (rng() % 8 == 0) leaf.block_id = "b" + std::to_string(i);
    pf.merkle_leaves.push_back(std::move(leaf));
  }
  FileMerkle fm{hex64(rng), {}};
  fm.sections.push_back({1, "Intro " + word(rng), 2, {0, 3}});
  pf.file_merkle = std::move(fm);
  return pf;
}

// Runs f repeat times and returns the fastest. Whatever f assigns to captured variables is left
// from the last run, and main reads those results afterwards, so f must give the same result each
// time.
template <class F>
double seconds(F&& f, int repeat) {
  double best = 1e300;
  for (int i = 0; i < repeat; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

void report(const char* what, std::size_t bytes, double secs) {
  std::printf("%-34s %8.1f MB/s  (%.1f MB in %.3f s)\n", what, static_cast<double>(bytes) / 1e6 / secs,
              static_cast<double>(bytes) / 1e6, secs);
}

}  // namespace

int main(int argc, char** argv) {
  double target_mb = argc > 1 ? std::atof(argv[1]) : 50;
  std::mt19937_64 rng(42);
  CacheIndex idx;
  idx.version = 2;
  idx.vault_root_hash = hex64(rng);
  std::size_t approx = 0;
  // Each page is serialised by itself to estimate its share, so the keys and deeper indentation of
  // the full document are not counted. The target size is therefore approximate, and the reports
  // use the real text sizes.
  for (int n = 0; approx < static_cast<std::size_t>(target_mb * 1e6); ++n) {
    ParsedFile pf = page(rng, n);
    approx += json::to_pretty(pf)->size();
    // std::move is only a cast here, so pf.path is still intact when it is used as the key; the
    // record is moved by the assignment that follows.
    idx.files[pf.path] = std::move(pf);
  }

  std::string pretty, compact;
  double t = seconds([&] { pretty = *json::to_pretty(idx); }, 3);
  report("write pretty (records)", pretty.size(), t);
  t = seconds([&] { compact = *json::to_compact(idx); }, 3);
  report("write compact (records)", compact.size(), t);
  std::string buffer;
  // Passes the text of the previous run back into the writer, so runs after the first can reuse
  // its storage. Taking the minimum lets such a run set the figure.
  t = seconds(
      [&] {
        json::Writer w(json::Layout::Pretty, std::move(buffer));
        json::write(w, idx);
        buffer = w.take();
      },
      3);
  report("write pretty (records, kept buffer)", buffer.size(), t);
  // With "write" as the second argument, as in json_bench 50 write, the program repeats the pretty
  // writer ten more times and exits before any reading.
  if (argc > 2 && std::string(argv[2]) == "write") {
    for (int i = 0; i < 10; ++i) pretty = *json::to_pretty(idx);
    return 0;
  }

  // Gathers the outcome of the checked reads. After one fails, && skips the later ones, whose
  // times then mean nothing, so the printed rates count only when the exit status is 0.
  bool ok = true;
  t = seconds([&] { ok = ok && json::from_text<CacheIndex>(pretty).has_value(); }, 3);
  report("read pretty (records)", pretty.size(), t);
  t = seconds([&] { ok = ok && json::from_text<CacheIndex>(compact).has_value(); }, 3);
  report("read compact (records)", compact.size(), t);

  json::Value value;
  // The value from the last run is kept, because the free-form write below serialises it.
  t = seconds([&] { value = *json::from_text<json::Value>(pretty); }, 3);
  report("read pretty (free-form value)", pretty.size(), t);
  std::string again;
  t = seconds([&] { again = *json::to_pretty(value); }, 3);
  report("write pretty (free-form value)", again.size(), t);
  // Walks the whole text without building records or a value, which shows how much of the read
  // times above goes into scanning alone.
  t = seconds(
      [&] {
        json::Reader r(pretty);
        ok = ok && r.skip_value() && r.finish();
      },
      3);
  report("scan only (well-formedness)", pretty.size(), t);
  if (!ok) {
    std::fprintf(stderr, "a read failed\n");
    return 1;
  }
  return 0;
}
