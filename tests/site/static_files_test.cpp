#include "site/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/compress/compress.hpp"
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
  } cases[] = {{"page.html", true}, {"a.htm", true},   {"x.css", true},    {"app.js", true},  {"m.mjs", true},
               {"d.json", true},    {"i.svg", true},   {"r.txt", true},    {"index.HTML", false},
               {".htaccess", false}, {"og.png", false}, {"page.html.br", false}, {"Makefile", false}, {".txt", false}};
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

  std::string html =
      R"(<link href="../_static/app.css"><script src='./_static/sidebar-tree.js'></script>)"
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

TEST(Brotli, DamagedStreamsFail) {
  auto packed = compress::brotli_compress(std::string(5000, 'x'), 5, 22);
  ASSERT_TRUE(packed);
  EXPECT_FALSE(compress::brotli_decompress(packed->substr(0, packed->size() / 2), 1 << 20));
  EXPECT_FALSE(compress::brotli_decompress("not brotli at all", 1 << 20));
  EXPECT_FALSE(compress::brotli_decompress(*packed, 100)) << "over the bound";
}

}  // namespace
}  // namespace skav::site
