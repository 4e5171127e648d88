// What the search index build of `index --no-cache` costs without the scan,
// and what Xapian alone needs to write the same postings, beside
// `rg -c '\[\['` over the same tree:
//   writer      search_index::update from nothing, the prose handed over
//               as the walk hands it (no file read, no parse)
//   xapian      the library alone: the same documents (page-name term,
//               body postings with the writer's positions, the three
//               values), tokens made beforehand, one shard on each core,
//               with the writer's flush interval and compaction
//   xapian, the command's shards
//               the same on as many shards (and threads) as the command
//               writes for this vault: fewer than the cores where the pages
//               are small (a shard per 256 pages and per MiB of them)
//   analyzer    the prose made into terms on all cores, the writer's own
//               share of the work beside the library's
//   skav        (given skav binaries) the whole `skav index --no-cache` over
//               the same vault, its CPU time that of the child; its ratio to
//               the xapian row is the command's distance from the floor.
//               Several binaries (an A/B) run in turn in every round, each
//               on a copy of the vault of its own.
// Each is the minimum wall time over alternating rounds, with the CPU time
// of that run, and the median wall time; the ratio is to rg's minimum.
//
//   index_floor_bench [pages] [rounds] [skav...]   (default 10000 pages, 5
//   rounds; the vault comes from bench/gen_vault.py, or with VAULT=help from
//   bench/gen_help_vault.py made a git working tree, written to a temporary
//   directory). ONLY=writer or ONLY=xapian times that row alone, round after
//   round, for a profiler to watch.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <xapian.h>

#include "base/parallel.hpp"
#include "scanner/page.hpp"
#include "search_index/analyzer.hpp"
#include "search_index/index.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Best {
  double wall_ms = std::numeric_limits<double>::infinity();
  double cpu_s = 0;
  std::vector<double> walls;
  // The CPU time counted: this process's, or that of the children it waited for.
  int who = RUSAGE_SELF;
  // `before` runs untimed (removing the last run's output).
  void take(const std::function<void()>& f, const std::function<void()>& before = {}) {
    if (before) before();
    const double c0 = cpu_seconds(who);
    const auto t0 = Clock::now();
    f();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    walls.push_back(ms);
    if (ms < wall_ms) {
      wall_ms = ms;
      cpu_s = cpu_seconds(who) - c0;
    }
  }
  double median() const {
    std::vector<double> w = walls;
    std::sort(w.begin(), w.end());
    return w.empty() ? 0 : w.size() % 2 ? w[w.size() / 2] : (w[w.size() / 2 - 1] + w[w.size() / 2]) / 2;
  }
};

// One document's body terms, flat: the terms back to back, each with its
// end offset and position.
struct Tokens {
  std::string text;
  std::vector<std::uint32_t> ends;
  std::vector<std::uint32_t> positions;
};

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<std::string> skavs(argv + std::min(argc, 3), argv + argc);
  std::string tmpl = (fs::temp_directory_path() / "skav-index-floor-XXXXXX").string();
  const std::string top = ::mkdtemp(tmpl.data());
  const std::string root = top + "/vault";
  const char* kind = std::getenv("VAULT");
  const bool help = kind && std::string_view(kind) == "help";
  const std::string gen = std::string("python3 ") + SKAV_SOURCE_DIR + "/bench/" +
                          (help ? "gen_help_vault.py " : "gen_vault.py ") + root + " --pages " + std::to_string(pages) +
                          " >/dev/null 2>&1" + (help ? " && git -C " + root + " init -q" : "");
  if (std::system(gen.c_str()) != 0) {
    std::fprintf(stderr, "vault generator failed\n");
    return 1;
  }

  std::vector<skav::types::ParsedFile> records;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".md" || e.path().string().find("/.git/") != std::string::npos)
      continue;
    skav::types::ParsedFile f;
    f.path = fs::relative(e.path(), root).string();
    f.page_name = e.path().stem().string();
    records.push_back(std::move(f));
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<std::string> prose(records.size());
  std::vector<Tokens> tokens(records.size());
  std::size_t postings = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::ifstream in(root + "/" + records[i].path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    bytes += text.size();
    for (std::string_view slice : skav::search_index::prose_slices(text, skav::scanner::prose_ranges(text)))
      prose[i] += slice;
    Tokens& t = tokens[i];
    const auto keep = [&](std::string&& term, std::uint32_t position) {
      t.text += term;
      t.ends.push_back(static_cast<std::uint32_t>(t.text.size()));
      t.positions.push_back(position);
    };
    // The writer's own positions: each block's words a gap on from the last's.
    skav::search_index::for_each_block_token(prose[i], keep);
    postings += t.positions.size();
  }
  std::printf("vault: %zu pages, %zu postings, %.1f MB, %u cores\n", records.size(), postings,
              static_cast<double>(bytes) / 1e6, skav::usable_cores());

  const skav::search_index::ProseRangesFn prose_ranges = [](std::string_view text) {
    return skav::scanner::prose_ranges(text);
  };
  const auto index_of = [&](const skav::types::ParsedFile& f) { return static_cast<std::size_t>(&f - records.data()); };
  const auto writer = [&] {
    skav::search_index::BuildOptions options;
    options.prose_of = [&](const skav::types::ParsedFile& f) -> std::optional<std::string> {
      return prose[index_of(f)];
    };
    auto built = skav::search_index::update(root, records, prose_ranges, options);
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().report().c_str());
      std::exit(1);
    }
  };

  // As the writer deals them out: record i to shard i % shards as its
  // document i / shards + 1; one shard a core, or as many as the command
  // writes.
  const std::string lib_dir = root + "/.xapian";
  const std::size_t parts =
      std::clamp<std::size_t>(skav::usable_cores(), 1, std::min<std::size_t>(records.size(), 256));
  const std::size_t command_parts = skav::search_index::shards_for(records.size(), bytes);
  const auto xapian_in = [&](std::size_t shards) {
    const std::size_t flush_every = std::max<std::size_t>(2400 / shards, 256);
    fs::create_directories(lib_dir);
    skav::parallel_for(shards, static_cast<unsigned>(shards), [&](std::size_t part) {
      const std::string written = lib_dir + "/w" + std::to_string(part);
      {
        Xapian::WritableDatabase db(written, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS |
                                                 Xapian::DB_NO_SYNC | Xapian::DB_DANGEROUS);
        std::size_t n = 0;
        for (std::size_t at = part; at < records.size(); at += shards) {
          const Tokens& t = tokens[at];
          Xapian::Document doc;
          doc.add_boolean_term("XP" + records[at].page_name);
          std::uint32_t begin = 0;
          for (std::size_t k = 0; k < t.ends.size(); ++k) {
            doc.add_posting(t.text.substr(begin, t.ends[k] - begin), t.positions[k] + 1);
            begin = t.ends[k];
          }
          doc.add_value(0, records[at].page_name);
          doc.add_value(1, records[at].path);
          doc.add_value(16, skav::search_index::fingerprint_of(records[at]));
          db.replace_document(static_cast<Xapian::docid>(at / shards + 1), doc);
          if (++n % flush_every == 0) db.commit();
        }
        db.commit();
      }
      Xapian::Database(written, Xapian::DB_BACKEND_GLASS)
          .compact(lib_dir + "/" + std::to_string(part), Xapian::DBCOMPACT_NO_RENUMBER);
    });
  };

  // The analyzer's share: every page's prose made into terms, on all cores.
  const auto analyzer = [&] {
    std::vector<std::size_t> counts(records.size());
    skav::parallel_batches(records.size(), 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        skav::search_index::for_each_token(prose[i], [&](std::string&&, std::uint32_t) { ++counts[i]; });
    });
  };

  const std::string rg_cmd = "rg -c '\\[\\[' " + root + " >/dev/null";
  // Each binary indexes a copy of its own; the first index (and its first
  // history snapshot) is not timed.
  std::vector<std::string> skav_cmds;
  for (std::size_t k = 0; k < skavs.size(); ++k) {
    const std::string copy = top + "/skav" + std::to_string(k);
    fs::copy(root, copy, fs::copy_options::recursive);
    if (std::system(("'" + skavs[k] + "' -d '" + copy + "' index >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "skav index failed: %s\n", skavs[k].c_str());
      return 1;
    }
    skav_cmds.push_back("'" + skavs[k] + "' -d '" + copy + "' --no-cache index >/dev/null 2>&1");
  }
  if (const char* only = std::getenv("ONLY")) {
    Best b;
    const bool w = std::string_view(only) == "writer";
    for (int r = 0; r < rounds; ++r) {
      if (w) b.take(writer, [&] { fs::remove_all(root + "/.skav/search"); });
      else b.take([&] { xapian_in(parts); }, [&] { fs::remove_all(lib_dir); });
    }
    std::printf("%s alone: %.1f ms (median %.1f), %.2f cpu s\n", only, b.wall_ms, b.median(), b.cpu_s);
    fs::remove_all(top);
    return 0;
  }
  Best rg, built, alone, alone_as_command, terms;
  std::vector<Best> commands(skavs.size());
  for (Best& c : commands) c.who = RUSAGE_CHILDREN;
  for (int r = 0; r < rounds; ++r) {
    rg.take([&] { (void)std::system(rg_cmd.c_str()); });
    built.take(writer, [&] { fs::remove_all(root + "/.skav/search"); });
    rg.take([&] { (void)std::system(rg_cmd.c_str()); });
    alone.take([&] { xapian_in(parts); }, [&] { fs::remove_all(lib_dir); });
    alone_as_command.take([&] { xapian_in(command_parts); }, [&] { fs::remove_all(lib_dir); });
    terms.take(analyzer);
    for (std::size_t k = 0; k < skavs.size(); ++k) commands[k].take([&] { (void)std::system(skav_cmds[k].c_str()); });
  }
  std::printf("minimum of %d alternating rounds\n", rounds);
  const auto fmt_shards = [](std::size_t n) { return "xapian alone, " + std::to_string(n) + " shards as skav"; };
  std::printf("%-34s %9s %9s %7s %7s\n", "what", "wall ms", "median", "cpu s", "x rg");
  const auto row = [&](const std::string& what, const Best& b) {
    std::printf("%-34s %9.1f %9.1f %7.2f %7.2f\n", what.c_str(), b.wall_ms, b.median(), b.cpu_s,
                b.wall_ms / rg.wall_ms);
  };
  std::printf("%-34s %9.1f %9.1f %7s %7s\n", "rg -c '\\[\\['", rg.wall_ms, rg.median(), "", "1.00");
  row("writer (update from nothing)", built);
  row("xapian alone, same postings", alone);
  row(fmt_shards(command_parts), alone_as_command);
  row("analyzer alone, all cores", terms);
  for (std::size_t k = 0; k < skavs.size(); ++k) {
    const std::string name =
        skavs.size() == 1 ? "skav index --no-cache" : "skav " + std::to_string(k + 1) + " index --no-cache";
    row(name, commands[k]);
    std::printf("%s / xapian alone: %.2f (median %.2f)\n", name.c_str(), commands[k].wall_ms / alone.wall_ms,
                commands[k].median() / alone.median());
    std::printf("%s / xapian on %zu shards: %.2f (median %.2f)\n", name.c_str(), command_parts,
                commands[k].wall_ms / alone_as_command.wall_ms, commands[k].median() / alone_as_command.median());
  }
  if (skavs.size() > 1)
    for (std::size_t k = 0; k < skavs.size(); ++k) std::printf("skav %zu: %s\n", k + 1, skavs[k].c_str());
  fs::remove_all(top);
  return 0;
}
