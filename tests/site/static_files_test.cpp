#include "site/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/compress/compress.hpp"
#include "base/fs/fs.hpp"
#include "site/build_cache.hpp"
#include "support/temp_dir.hpp"

namespace skav::site {
namespace {

using skav::testing::TempDir;
namespace stdfs = std::filesystem;

bool exists_no_follow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(StaticFiles, CompressibleNames) {
  struct Case {
    const char* name;
    bool yes;
  } cases[] = {{"page.html", true},   {"a.htm", true},      {"x.css", true},   {"app.js", true},
               {"m.mjs", true},       {"d.json", true},     {"i.svg", true},   {"r.txt", true},
               {"index.HTML", false}, {".htaccess", false}, {"og.png", false}, {"page.html.br", false},
               {"Makefile", false},   {".txt", false}};
  for (const auto& c : cases) EXPECT_EQ(is_compressible(c.name), c.yes) << c.name;
}

TEST(StaticFiles, LaterSourcesReplaceEarlierOnes) {
  TempDir tmp;
  tmp.write("v/.skav/static/theme.css", "vault");
  tmp.write("v/.skav/static/extra/a.js", "a");
  tmp.write("v/.skav/themes/mine/static/theme.css", "theme");
  tmp.write("outside/secret.txt", "secret");
  ::symlink(tmp.file("outside/secret.txt").c_str(), tmp.file("v/.skav/static/leak.txt").c_str());
  ::symlink(tmp.file("outside").c_str(), tmp.file("v/.skav/static/leakdir").c_str());

  auto files = collect_static_files(tmp.file("v"), "mine");
  ASSERT_TRUE(files) << files.error().report();
  std::map<std::string, std::string> by_rel;
  for (const auto& f : *files) {
    EXPECT_EQ(by_rel.count(f.rel), 0u) << "listed twice: " << f.rel;
    by_rel[f.rel] = f.bytes;
  }
  EXPECT_EQ(by_rel["theme.css"], "theme");
  EXPECT_EQ(by_rel["extra/a.js"], "a");
  EXPECT_EQ(by_rel.count("leak.txt"), 0u);
  for (const auto& [rel, bytes] : by_rel) EXPECT_NE(rel.rfind("leakdir", 0), 0u) << rel;
  EXPECT_TRUE(by_rel.count("Inter-LICENSE.txt")) << "the built-in default theme's files come first";

  // The default theme ignores an installed copy of itself.
  auto plain = collect_static_files(tmp.file("v"), "default");
  ASSERT_TRUE(plain);
  for (const auto& f : *plain)
    if (f.rel == "theme.css") {
      EXPECT_EQ(f.bytes, "vault");
    }
}

TEST(StaticFiles, AssetUrlsCarryTheirDigest) {
  const std::vector<StaticFile> files = {{"app.css", "body{}"}, {"sidebar-tree.js", "x"}};
  const auto versions = asset_versions(files);
  const std::string v = versions.at("_static/app.css");
  EXPECT_EQ(v.size(), 12u);
  EXPECT_NE(v, versions.at("_static/sidebar-tree.js"));

  std::string html = R"(<link href="../_static/app.css"><script src='./_static/sidebar-tree.js'></script>)"
                     R"(<a href="_static/app.css?v=old">x</a><img src="_static/missing.png"><p>_static/app.css</p>)";
  ASSERT_TRUE(add_asset_versions(html, versions));
  EXPECT_EQ(html, R"(<link href="../_static/app.css?v=)" + v + R"("><script src='./_static/sidebar-tree.js?v=)" +
                      versions.at("_static/sidebar-tree.js") +
                      R"('></script><a href="_static/app.css?v=old">x</a><img src="_static/missing.png">)"
                      R"(<p>_static/app.css</p>)");
  std::string plain = "<p>nothing</p>";
  EXPECT_FALSE(add_asset_versions(plain, versions));
}

TEST(StaticFiles, CopyTreePassesOverLinks) {
  TempDir tmp;
  tmp.write("pub/robots.txt", "User-agent: *\n");
  tmp.write("pub/deep/er/file.txt", "f");
  tmp.write("secret", "s");
  ::symlink(tmp.file("secret").c_str(), tmp.file("pub/link.txt").c_str());
  ::symlink(tmp.path().c_str(), tmp.file("pub/deep/up").c_str());
  auto out = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(out);
  auto n = copy_tree(tmp.file("pub"), *out);
  ASSERT_TRUE(n) << n.error().report();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(tmp.read("site/deep/er/file.txt"), "f");
  EXPECT_FALSE(exists_no_follow(tmp.file("site/link.txt")));
  EXPECT_FALSE(exists_no_follow(tmp.file("site/deep/up")));
}

TEST(Brotli, CopiesDecompressEqualAndStaleOnesGo) {
  TempDir tmp;
  std::string big;
  for (int i = 0; i < 400; ++i) big += "<p>The same paragraph again and again.</p>\n";
  tmp.write("site/a/index.html", big);
  tmp.write("site/tiny.txt", "0123456789");
  tmp.write("site/tiny.txt.br", "stale");
  tmp.write("site/empty.json", "");
  tmp.write("site/empty.json.br", "stale");
  tmp.write("site/og.png", big);
  tmp.write("elsewhere/page.html", big);
  ::symlink(tmp.file("elsewhere").c_str(), tmp.file("site/linked").c_str());
  ::symlink(tmp.file("elsewhere/page.html").c_str(), tmp.file("site/linked.html").c_str());
  auto out = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(out);

  auto counts = brotli_pass(*out, true, false, {});
  ASSERT_TRUE(counts) << counts.error().report();
  EXPECT_EQ(counts->files, 1u);
  EXPECT_EQ(counts->bytes_before, big.size());
  auto back = compress::brotli_decompress(tmp.read("site/a/index.html.br"), 1 << 20);
  ASSERT_TRUE(back) << back.error().report();
  EXPECT_EQ(*back, big);
  EXPECT_FALSE(exists_no_follow(tmp.file("site/tiny.txt.br")));
  EXPECT_FALSE(exists_no_follow(tmp.file("site/empty.json.br")));
  EXPECT_FALSE(exists_no_follow(tmp.file("site/og.png.br")));
  EXPECT_FALSE(exists_no_follow(tmp.file("elsewhere/page.html.br")));
  EXPECT_FALSE(exists_no_follow(tmp.file("site/linked.html.br")));

  // A changed file gets a fresh copy; switched off, the copies go.
  big += "<p>one more</p>";
  tmp.write("site/a/index.html", big);
  ASSERT_TRUE(brotli_pass(*out, true, false, {}));
  EXPECT_EQ(*compress::brotli_decompress(tmp.read("site/a/index.html.br"), 1 << 20), big);
  auto off = brotli_pass(*out, false, false, {});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->files, 0u);
  EXPECT_EQ(off->removed, 1u);
  EXPECT_FALSE(exists_no_follow(tmp.file("site/a/index.html.br")));
}

// A listing taken ahead of the pass: files written through the output
// folder afterwards are compressed too, and a listed file gone by then
// leaves no copy behind.
TEST(Brotli, APassListedAheadTakesTheFilesWrittenSince) {
  TempDir tmp;
  std::string big;
  for (int i = 0; i < 400; ++i) big += "<p>The same paragraph again and again.</p>\n";
  tmp.write("site/kept/index.html", big);
  tmp.write("site/gone/index.html", big);
  tmp.write("site/gone/index.html.br", "stale");
  auto out = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(out);
  const auto ahead = list_for_pass(*out);

  ASSERT_TRUE(out->write("new/index.html", big + "<p>new</p>"));
  ASSERT_TRUE(out->write("kept/index.html", big + "<p>changed</p>"));  // listed and written: once
  ASSERT_TRUE(out->write("new/og.png", big));
  ASSERT_EQ(::unlink(tmp.file("site/gone/index.html").c_str()), 0);

  auto counts = brotli_pass(*out, true, false, {}, nullptr, ahead.get());
  ASSERT_TRUE(counts) << counts.error().report();
  EXPECT_EQ(counts->files, 2u);
  EXPECT_EQ(counts->removed, 1u);
  EXPECT_EQ(*compress::brotli_decompress(tmp.read("site/new/index.html.br"), 1 << 20), big + "<p>new</p>");
  EXPECT_EQ(*compress::brotli_decompress(tmp.read("site/kept/index.html.br"), 1 << 20), big + "<p>changed</p>");
  EXPECT_FALSE(exists_no_follow(tmp.file("site/gone/index.html.br")));
  EXPECT_FALSE(exists_no_follow(tmp.file("site/new/og.png.br")));

  // A listing that failed is the pass's error.
  auto missing = OutputDir::open(tmp.file("other"));
  ASSERT_TRUE(missing);
  ASSERT_TRUE(stdfs::remove_all(tmp.file("other")));
  EXPECT_FALSE(brotli_pass(*missing, true, false, {}, nullptr, list_for_pass(*missing).get()));
}

TEST(Brotli, DamagedStreamsFail) {
  auto packed = compress::brotli_compress(std::string(5000, 'x'), 5, 22);
  ASSERT_TRUE(packed);
  EXPECT_FALSE(compress::brotli_decompress(packed->substr(0, packed->size() / 2), 1 << 20));
  EXPECT_FALSE(compress::brotli_decompress("not brotli at all", 1 << 20));
  EXPECT_FALSE(compress::brotli_decompress(*packed, 100)) << "over the bound";
}

// Text that repeats across the cuts, so a piece would gain by reaching
// back into the one before it, and (from `seed`) differs between calls.
std::string repeating_text(std::size_t size, unsigned seed) {
  std::string out;
  out.reserve(size + 64);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out += "{\"n\":\"Page " + std::to_string(x % 5000) + "\",\"tf\":{\"word\":" + std::to_string(x % 97) + "}},";
  }
  out.resize(size);
  return out;
}

// Pieces of `parts`, each at its offset in their join, followed by the end.
std::string joined_stream(const std::vector<std::string>& parts, int quality) {
  std::string stream;
  std::uint64_t offset = 0;
  for (const std::string& part : parts) {
    auto piece = compress::brotli_compress_piece(part, quality, 22, offset);
    EXPECT_TRUE(piece) << piece.error().report();
    if (piece) stream += *piece;
    offset += part.size();
  }
  auto end = compress::brotli_stream_end(quality, 22, offset);
  EXPECT_TRUE(end);
  if (end) stream += *end;
  return stream;
}

TEST(Brotli, PiecesJoinIntoOneStream) {
  std::string random(300000, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : random) x ^= x << 13, x ^= x >> 7, x ^= x << 17, c = static_cast<char>(x);
  const std::string text = repeating_text(5u << 20, 1);
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    int quality;
  };
  const std::vector<Case> cases = {
      {"one piece", {text.substr(0, 100000)}, 2},
      {"cuts below and beyond the window",
       {text.substr(0, 1000), text.substr(1000, 3u << 20), text.substr((3u << 20) + 1000)},
       2},
      {"pieces of one and two bytes", {"a", "bc", "d", text.substr(0, 5000), "e"}, 5},
      {"an empty piece between others", {text.substr(0, 70000), "", text.substr(70000, 70000)}, 5},
      {"incompressible bytes", {random.substr(0, 100000), random.substr(100000)}, 2},
      {"the same bytes twice", {text.substr(0, 200000), text.substr(0, 200000)}, 2},
      // The quality the site's copies are made at.
      {"quality 1: cuts below and beyond the window",
       {text.substr(0, 1000), text.substr(1000, 3u << 20), text.substr((3u << 20) + 1000)},
       1},
      {"quality 1: the same bytes twice", {text.substr(0, 200000), text.substr(0, 200000)}, 1},
      {"quality 1: incompressible bytes", {random.substr(0, 100000), random.substr(100000)}, 1},
  };
  for (const Case& c : cases) {
    std::string whole;
    for (const std::string& p : c.parts) whole += p;
    auto back = compress::brotli_decompress(joined_stream(c.parts, c.quality), whole.size() + 1);
    ASSERT_TRUE(back) << c.name << ": " << back.error().report();
    EXPECT_TRUE(*back == whole) << c.name;
  }
}

// A piece made beyond the window is the same piece after any bytes there:
// one taken from another stream decodes in its new place.
TEST(Brotli, APieceBeyondTheWindowFitsAfterOtherBytes) {
  const std::string head_a = repeating_text(5u << 20, 2), head_b = repeating_text((5u << 20) + 777, 3);
  const std::string tail = repeating_text(300000, 4);
  for (const int quality : {1, 2}) {
    auto tail_a = compress::brotli_compress_piece(tail, quality, 22, head_a.size());
    auto tail_b = compress::brotli_compress_piece(tail, quality, 22, head_b.size());
    ASSERT_TRUE(tail_a && tail_b);
    EXPECT_EQ(*tail_a, *tail_b) << quality;
    auto head = compress::brotli_compress_piece(head_b, quality, 22, 0);
    auto end = compress::brotli_stream_end(quality, 22, head_b.size() + tail.size());
    ASSERT_TRUE(head && end);
    auto back = compress::brotli_decompress(*head + *tail_a + *end, head_b.size() + tail.size() + 1);
    ASSERT_TRUE(back) << back.error().report();
    EXPECT_TRUE(*back == head_b + tail) << quality;
  }
}

TEST(Brotli, PieceCutsFollowTheContent) {
  const std::string text = repeating_text(24u << 20, 5);
  const std::vector<std::size_t> ends = brotli_piece_ends(text);
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back(), text.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const std::size_t size = ends[i] - start;
    EXPECT_LE(size, 1u << 20);
    if (i + 1 < ends.size()) {
      EXPECT_GE(size, 64u << 10);
    }
    start = ends[i];
  }
  EXPECT_GT(ends.size(), 6u) << "cuts come from the content, not only the largest size";
  // Bytes put in near the start move the later cuts with them and no more.
  const std::string grown = text.substr(0, 1000) + std::string(4321, 'x') + text.substr(1000);
  const std::vector<std::size_t> after = brotli_piece_ends(grown);
  std::size_t moved = 0;
  for (std::size_t e : ends)
    if (std::find(after.begin(), after.end(), e + 4321) != after.end()) ++moved;
  EXPECT_GE(moved, ends.size() - 2);
  EXPECT_TRUE(brotli_piece_ends("").empty());
  EXPECT_EQ(brotli_piece_ends("short"), std::vector<std::size_t>{5});
}

// The cuts one pass over the bytes makes, as a plain loop: a rolling hash
// over the last 64 bytes, a cut where its top 20 bits are 0, pieces of
// 256 KiB to 4 MiB. The cuts are found on many cores at once; they must be
// these, or a rebuild's copy would take no piece from a copy made before.
const std::array<std::uint64_t, 256>& plain_gear() {
  static const std::array<std::uint64_t, 256> gear = [] {
    std::array<std::uint64_t, 256> g{};
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t& v : g) {
      x += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      v = z ^ (z >> 31);
    }
    return g;
  }();
  return gear;
}
constexpr std::size_t kMin = 64u << 10, kMax = 1u << 20;
constexpr std::uint64_t kMask = ((std::uint64_t{1} << 18) - 1) << 46;

std::vector<std::size_t> plain_piece_ends(std::string_view bytes) {
  const auto& gear = plain_gear();
  std::vector<std::size_t> ends;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = std::min(bytes.size(), start + kMax);
    if (bytes.size() - start > kMin) {
      std::uint64_t h = 0;
      for (std::size_t i = start + kMin - 64; i < end; ++i) {
        h = (h << 1) + gear[static_cast<unsigned char>(bytes[i])];
        if (i + 1 >= start + kMin && (h & kMask) == 0) {
          end = i + 1;
          break;
        }
      }
    } else {
      end = bytes.size();
    }
    ends.push_back(end);
    start = end;
  }
  return ends;
}

TEST(Brotli, PieceCutsAreThoseOfOnePlainPass) {
  std::string noise(9u << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"index-like text", repeating_text(24u << 20, 3)},
      {"noise", noise},
      {"one byte over and over", std::string(6u << 20, 'a')},
      {"just over the least piece", repeating_text(kMin + 1, 4)},
      {"the least piece", repeating_text(kMin, 4)},
      {"a stretch and a bit", noise.substr(0, (1u << 20) + kMin + 17)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_EQ(brotli_piece_ends(bytes), plain_piece_ends(bytes)) << name;
}

// Every place a cut may follow, past the least piece: where the hash of
// the 64 bytes before it has its top 20 bits 0.
std::vector<std::uint64_t> plain_places(std::string_view bytes) {
  const auto& gear = plain_gear();
  std::vector<std::uint64_t> out;
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    h = (h << 1) + gear[static_cast<unsigned char>(bytes[i])];
    if (i + 1 >= kMin && (h & kMask) == 0) out.push_back(i + 1);
  }
  return out;
}

// Cuts found from an earlier file's places where the bytes are its own
// are the cuts of one pass over all the bytes.
TEST(Brotli, PieceCutsFromAnEarlierFileAreThoseOfOnePass) {
  const std::string base = repeating_text(13u << 20, 8);
  const std::size_t n = base.size();
  const std::string insert(777, 'i');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<SameBytes> same;
  };
  std::vector<SameBytes> tiny;
  for (std::uint64_t at = 0; at < n; at += 1000) tiny.push_back({.at = at, .was = at, .length = 40});
  const std::vector<Case> cases = {
      {"nothing changed", base, {{.at = 0, .was = 0, .length = n}}},
      {"bytes put in the middle",
       base.substr(0, 6u << 20) + insert + base.substr(6u << 20),
       {{.at = 0, .was = 0, .length = 6u << 20}, {.at = (6u << 20) + 777, .was = 6u << 20, .length = n - (6u << 20)}}},
      {"bytes taken from the head",
       base.substr(0, 100) + base.substr(5000),
       {{.at = 0, .was = 0, .length = 100}, {.at = 100, .was = 5000, .length = n - 5000}}},
      {"a span replaced near the end",
       base.substr(0, n - 3000) + std::string(50, 'r') + base.substr(n - 2950),
       {{.at = 0, .was = 0, .length = n - 3000}, {.at = n - 2950, .was = n - 2950, .length = 2950}}},
      {"two edits",
       base.substr(0, 1000) + insert + base.substr(1000, (9u << 20) - 1000) + base.substr((9u << 20) + 333),
       {{.at = 0, .was = 0, .length = 1000},
        {.at = 1777, .was = 1000, .length = (9u << 20) - 1000},
        {.at = (9u << 20) + 777, .was = (9u << 20) + 333, .length = n - (9u << 20) - 333}}},
      {"halves swapped, one from the earlier file's start",
       base.substr(6u << 20) + base.substr(0, 6u << 20),
       {{.at = 0, .was = 6u << 20, .length = n - (6u << 20)}, {.at = n - (6u << 20), .was = 0, .length = 6u << 20}}},
      {"runs shorter than the hash reads", base, tiny},
      {"no run", base.substr(0, n / 2) + insert + base.substr(n / 2), {}},
  };
  const std::vector<std::uint64_t> earlier = plain_places(base);
  ASSERT_GT(earlier.size(), 4u);
  for (const Case& c : cases)
    EXPECT_EQ(brotli_piece_ends(c.bytes, c.same, earlier), plain_piece_ends(c.bytes)) << c.name;
}

// A large file's maker that says where its bytes are the last file's lets
// the copy take its pieces there unread: the copy is the one made without
// being told. Told of a file the last copy was not made from (an earlier
// build that wrote the file and stopped before its copy), or with that
// copy replaced since, it is not believed.
TEST(Brotli, ALargeCopyTakesThePiecesItsMakerVouchesFor) {
  const std::string first = repeating_text(17u << 20, 9);
  const std::string rel = "search-index.json";
  struct Site {
    TempDir tmp;
    std::optional<OutputDir> out;
    std::string file() const { return tmp.file("site/search-index.json"); }
    std::string copy() const { return tmp.read("site/search-index.json.br"); }
    std::string decoded() const {
      auto back = compress::brotli_decompress(copy(), 64u << 20);
      return back ? *back : std::string("undecodable");
    }
    // Writes `bytes` and makes its copy, told `same` of the file as it stood before.
    BrotliCounts write(const std::string& bytes, std::vector<SameBytes> same, bool tell = true) {
      const auto before = fs::file_identity(file());
      tmp.write("site/search-index.json", bytes);
      BuildCache cache = BuildCache::load(*out, tmp.file("cache"));
      const WrittenBytes written{.bytes = bytes,
                                 .file = *fs::file_identity(file()),
                                 .was = tell ? before : std::nullopt,
                                 .same = std::move(same)};
      const BrotliCounts counts = brotli_early(*out, "search-index.json", cache, &written);
      EXPECT_TRUE(cache.save(tmp.file("cache")));
      return counts;
    }
  };
  Site told, plain;
  for (Site* s : {&told, &plain}) {
    s->out.emplace(*OutputDir::open(s->tmp.file("site")));
    s->write(first, {});
  }
  ASSERT_EQ(told.copy(), plain.copy());
  const std::size_t at = first.size() / 2;
  const std::string second = first.substr(0, at) + "{\"n\":\"An edited page\"}," + first.substr(at);
  const std::vector<SameBytes> same = {{.at = 0, .was = 0, .length = at},
                                       {.at = at + 23, .was = at, .length = first.size() - at}};
  const BrotliCounts with = told.write(second, same);
  const BrotliCounts without = plain.write(second, {}, false);
  EXPECT_EQ(told.decoded(), second);
  EXPECT_EQ(told.copy(), plain.copy()) << "the same pieces, made or taken";
  EXPECT_EQ(with.pieces_made, without.pieces_made);
  EXPECT_GT(with.pieces_reused, 2u);

  // A file written since the last copy, then vouched for as if the copy
  // had been made from it: the claim (here false) is passed over.
  std::string third = second;
  third.replace(100, 5, "XXXXX");
  told.tmp.write("site/search-index.json", third);
  std::string fourth = third;
  fourth.replace(third.size() - 5000, 5, "YYYYY");
  told.write(fourth, {{.at = 0, .was = 0, .length = fourth.size()}});
  EXPECT_EQ(told.decoded(), fourth);

  // A copy replaced by hand since: its pieces are not taken, whatever the maker says.
  told.tmp.write("site/search-index.json.br", *compress::brotli_compress("other bytes", 5, 22));
  std::string fifth = fourth;
  fifth.replace(7u << 20, 5, "ZZZZZ");
  told.write(fifth, {{.at = 0, .was = 0, .length = fifth.size()}});
  EXPECT_EQ(told.decoded(), fifth);
}

TEST(Brotli, LargeCopiesTakeUnchangedPiecesFromTheLastCopy) {
  TempDir tmp;
  std::string big = repeating_text(17u << 20, 6);
  tmp.write("site/search-index.json", big);
  auto out = OutputDir::open(tmp.file("site"));
  ASSERT_TRUE(out);
  auto decoded = [&] {
    auto back = compress::brotli_decompress(tmp.read("site/search-index.json.br"), 64u << 20);
    return back ? *back : std::string("undecodable");
  };
  {
    BuildCache cache = BuildCache::load(*out, tmp.file("cache"));
    auto first = brotli_pass(*out, true, false, {}, &cache);
    ASSERT_TRUE(first) << first.error().report();
    EXPECT_EQ(first->pieces_reused, 0u);
    EXPECT_GT(first->pieces_made, 3u);
    EXPECT_TRUE(decoded() == big);
    ASSERT_TRUE(cache.save(tmp.file("cache")));
  }
  // A pass that finds the copy standing as it was keeps its pieces for the
  // next edit.
  {
    BuildCache cache = BuildCache::load(*out, tmp.file("cache"));
    auto same = brotli_pass(*out, true, false, {}, &cache);
    ASSERT_TRUE(same) << same.error().report();
    EXPECT_EQ(same->pieces_made + same->pieces_reused, 0u);
    ASSERT_TRUE(cache.save(tmp.file("cache")));
  }
  // Edits that make the file longer, one after another, each copy made
  // from the last: only the pieces around each edit are made again, and,
  // in the first window, those after it (their bytes depend on where they
  // start).
  std::uint64_t made = 0;
  for (std::size_t at : {big.size() / 2, big.size() / 5, big.size() - 1000}) {
    big.insert(at, "{\"n\":\"An edited page\"},");
    tmp.write("site/search-index.json", big);
    std::uint64_t moved_in_window = 0;
    std::size_t start = 0;
    for (std::size_t end : brotli_piece_ends(big)) {
      if (start > at && start < (std::size_t{1} << 22)) ++moved_in_window;
      start = end;
    }
    BuildCache cache = BuildCache::load(*out, tmp.file("cache"));
    auto second = brotli_pass(*out, true, false, {}, &cache);
    ASSERT_TRUE(second) << second.error().report();
    EXPECT_GT(second->pieces_reused, 2u);
    EXPECT_LE(second->pieces_made, 2u + moved_in_window) << at;
    made = second->pieces_made + second->pieces_reused;
    EXPECT_TRUE(decoded() == big);
    ASSERT_TRUE(cache.save(tmp.file("cache")));
  }
  // A copy replaced since (here by a shorter file) lends no piece.
  big.insert(100, "[more]");
  tmp.write("site/search-index.json", big);
  tmp.write("site/search-index.json.br", "not the copy the cache knows");
  BuildCache cache = BuildCache::load(*out, tmp.file("cache"));
  auto third = brotli_pass(*out, true, false, {}, &cache);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->pieces_reused, 0u);
  EXPECT_GE(third->pieces_made, made - 1);
  EXPECT_TRUE(decoded() == big);

  // A record whose pieces lie past the end of the copy it names: those
  // pieces are made again.
  const auto copy = *fs::file_identity(tmp.file("site/search-index.json.br"));
  auto recorded = cache.pieces("search-index.json", copy);
  ASSERT_TRUE(recorded);
  for (auto& p : recorded->pieces) p.packed_offset += 1u << 30;
  cache.record_pieces("search-index.json", copy, *recorded);
  ASSERT_TRUE(cache.save(tmp.file("cache")));
  big.insert(big.size() - 10, "[end]");
  tmp.write("site/search-index.json", big);
  BuildCache lying = BuildCache::load(*out, tmp.file("cache"));
  auto fourth = brotli_pass(*out, true, false, {}, &lying);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->pieces_reused, 0u);
  EXPECT_TRUE(decoded() == big);
}

}  // namespace
}  // namespace skav::site
