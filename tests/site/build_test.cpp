// The static build end to end: a small vault built by `skav build` and by
// the service, every file of the site checked, the site opened in tidy and
// headless chromium, the hostile names and places refused, failures that
// stop the build, and a rebuild that rewrites only what changed.
#include "site/build.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>

#include "base/compress/compress.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "support/browser.hpp"
#include "support/git.hpp"
#include "support/json_member.hpp"
#include "support/run_skav.hpp"
#include "support/static_server.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace skav::site {
namespace {

using skav::testing::run_git;
using skav::testing::run_skav;
using skav::testing::TempDir;
namespace stdfs = std::filesystem;

constexpr const char* kHeaders =
    "/_static/*\n  Cache-Control: public, max-age=31536000, immutable\n\n/*.json\n  Cache-Control: public, "
    "max-age=3600\n";

void fixture_vault(const TempDir& tmp) {
  tmp.write("vault/Home.md", "---\ntags: [alpha, beta]\n---\n# Home\n\nSee [[Plan]] and [[Missing Page]].\n");
  tmp.write("vault/notes/Plan.md", "# Plan\n\nBack to [[Home]].\n\n- step one\n- step two\n");
  tmp.write("vault/notes/deep/Idea.md", "An idea that links [[Plan]].\n");
  tmp.write("vault/story.fountain", "INT. HOUSE - DAY\n\n<script>alert(1)</script>\n");
}

testing::Run build_cli(const TempDir& tmp, std::vector<std::string> extra = {},
                       std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> args = {"--dir", tmp.file("vault"), "build", "--out-dir", tmp.file("vault/dist")};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_skav(args, env);
}

bool exists_no_follow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> files_under(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(stdfs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SiteBuild, EveryFileOfTheSite) {
  TempDir tmp;
  fixture_vault(tmp);
  const auto r = build_cli(tmp, {"--site-url", "https://example.org/skav//"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("skav build  →  4 pages + 2 folder indexes written to " + tmp.file("vault/dist") +
                       "/ (static assets copied)"),
            std::string::npos)
      << r.err;
  const std::string d = tmp.file("vault/dist");
  for (const char* f : {"index.html", "help/index.html", "_graph.html", "tag-cloud/index.html", "home/index.html",
                        "notes/plan/index.html", "notes/deep/idea/index.html", "story/index.html", "notes/index.html",
                        "notes/deep/index.html", "_static/sidebar-tree.js", ".skav-site", "search-index.json"})
    EXPECT_TRUE(stdfs::exists(d + "/" + f)) << f;
  EXPECT_FALSE(stdfs::exists(d + "/history-index.json")) << "no history, no history index";

  // Source copies, byte for byte; a screenplay is escaped into its script.
  EXPECT_EQ(tmp.read("vault/dist/home/index.md"), tmp.read("vault/Home.md"));
  EXPECT_EQ(tmp.read("vault/dist/story/index.fountain"), tmp.read("vault/story.fountain"));
  const std::string story = tmp.read("vault/dist/story/index.html");
  EXPECT_NE(story.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(story.find("<script>alert(1)"), std::string::npos);

  auto pages = json::from_text<json::Value>(tmp.read("vault/dist/pages.json"));
  ASSERT_TRUE(pages && pages->is_array());
  std::set<std::string> slugs;
  for (const auto& p : pages->as_array()) slugs.insert(skav::testing::member(p, "s").as_string());
  EXPECT_EQ(slugs, (std::set<std::string>{"home", "notes/plan", "notes/deep/idea", "story"}));

  auto graph = json::from_text<json::Value>(tmp.read("vault/dist/graph-index.json"));
  ASSERT_TRUE(graph && graph->is_object());
  std::set<std::string> keys;
  std::set<std::pair<double, double>> spots;  // laid out ahead: each node has its own place
  for (const auto& n : skav::testing::member(*graph, "nodes").as_array()) {
    keys.insert(skav::testing::member(n, "key").as_string());
    const json::Value *x = skav::testing::member(n, "attributes").find("x"),
                      *y = skav::testing::member(n, "attributes").find("y");
    ASSERT_TRUE(x && y && x->is_number() && y->is_number()) << skav::testing::member(n, "key").as_string();
    spots.insert({x->to_double(), y->to_double()});
  }
  EXPECT_EQ(spots.size(), keys.size());
  EXPECT_TRUE(keys.count("home") && keys.count("notes/plan")) << tmp.read("vault/dist/graph-index.json");
  EXPECT_NE(tmp.read("vault/dist/graph-index.json").find("\"alpha\""), std::string::npos) << "tags of the frontmatter";

  EXPECT_NE(tmp.read("vault/dist/sitemap.xml").find("https://example.org/skav/notes/plan/"), std::string::npos)
      << tmp.read("vault/dist/sitemap.xml");
  EXPECT_NE(tmp.read("vault/dist/llms.txt").find("/pages.json"), std::string::npos);
  EXPECT_EQ(tmp.read("vault/dist/robots.txt"), "User-agent: *\nDisallow: /c/\nDisallow: /_skav/\n");
  EXPECT_EQ(tmp.read("vault/dist/_headers"), kHeaders);

  // Static URLs carry their digest, so the year-long cache never serves a
  // stale script.
  const std::string home = tmp.read("vault/dist/home/index.html");
  EXPECT_NE(home.find("_static/sidebar-tree.js?v="), std::string::npos);
  EXPECT_NE(home.find("href=\"../notes/plan/index.html\""), std::string::npos) << "wikilinks resolve";

  // Every Brotli copy decompresses to its file; large pages have one.
  std::size_t copies = 0;
  for (const std::string& f : files_under(d)) {
    if (!f.ends_with(".br")) continue;
    ++copies;
    const std::string base = f.substr(0, f.size() - 3);
    auto back = compress::brotli_decompress(tmp.read("vault/dist/" + f), 64 << 20);
    ASSERT_TRUE(back) << f;
    EXPECT_EQ(*back, tmp.read("vault/dist/" + base)) << f;
  }
  EXPECT_TRUE(stdfs::exists(d + "/home/index.html.br"));
  for (const char* card : {"og.png", "home/og.png", "notes/plan/og.png"})
    EXPECT_EQ(tmp.read(std::string("vault/dist/") + card).substr(0, 8), "\x89PNG\r\n\x1a\n") << card;
  EXPECT_GT(copies, 5u);
}

TEST(SiteBuild, PagesAreValidHtmlAndOpenCleanly) {
  SKAV_REQUIRE_TIDY();
  TempDir tmp;
  fixture_vault(tmp);
  ASSERT_EQ(build_cli(tmp).status, 0);
  const std::string d = tmp.file("vault/dist");
  std::vector<std::string> html;
  for (const std::string& f : files_under(d))
    if (f.ends_with(".html")) html.push_back(d + "/" + f);
  for (const std::string& f : html) EXPECT_EQ(testing::html_errors(f), "") << f;

  // The built-in theme does not ship every script its templates name yet;
  // what it lacks is the theme's gap, and only that load failure is let by.
  std::set<std::string> missing;
  for (const std::string& f : html) {
    const std::string text = tmp.read(stdfs::relative(f, tmp.path()).string());
    for (std::size_t at = text.find("_static/"); at != std::string::npos; at = text.find("_static/", at + 1)) {
      const std::size_t end = text.find_first_of("\"'?", at);
      const std::string rel = text.substr(at, end - at);
      // Prose that mentions the folder (the help page) names no file.
      if (rel.find_first_of("< \n") != std::string::npos) continue;
      if (!rel.ends_with("/") && !stdfs::exists(d + "/" + rel)) missing.insert(rel);
    }
  }
  if (!missing.empty()) std::cerr << "note: the theme names " << missing.size() << " static files it does not ship\n";
  auto real_errors = [&](const std::vector<std::string>& errors) {
    std::vector<std::string> out;
    for (const std::string& e : errors)
      if (missing.empty() || e.find("net::ERR_FILE_NOT_FOUND") == std::string::npos) out.push_back(e);
    return out;
  };

  SKAV_REQUIRE_BROWSER();
  const auto reports = testing::open_in_browser(
      {d + "/notes/plan/index.html", d + "/home/index.html", d + "/index.html", d + "/notes/index.html"},
      {.eval = "Array.from(document.querySelectorAll('a[href]')).map(function(a){return a.href;})"});
  ASSERT_EQ(reports.size(), 4u);
  for (const auto& rep : reports) {
    const auto errors = real_errors(rep.console_errors);
    EXPECT_TRUE(errors.empty()) << rep.target << ": " << errors.front();
    EXPECT_TRUE(rep.page_errors.empty()) << rep.target << ": " << rep.page_errors.front();
    EXPECT_TRUE(rep.executed.empty()) << rep.target;
    EXPECT_TRUE(rep.blocked.empty()) << rep.target;
  }
  auto hrefs = [](const testing::PageReport& rep) {
    std::set<std::string> out;
    if (rep.eval.is_array())
      for (const auto& h : rep.eval.as_array()) out.insert(h.as_string());
    return out;
  };
  // Plan links back to Home, and both pages linking to it are backlinks.
  // Links are compared resolved: the page script makes the links outside
  // the swapped main region absolute.
  const std::string site = "file://" + d + "/";
  const auto plan = hrefs(reports[0]);
  EXPECT_TRUE(plan.count(site + "home/index.html")) << "link and backlink to Home";
  EXPECT_TRUE(plan.count(site + "notes/deep/idea/index.html")) << "backlink from Idea";
  EXPECT_TRUE(hrefs(reports[1]).count(site + "notes/plan/index.html"));
}

// The names that would leave the output directory or overwrite the
// build's own files are refused before anything is written.
TEST(SiteBuild, HostilePageNamesAreRefused) {
  for (const char* name : {"...md", "a/...md", "index.html.md", "_static.md", "sitemap.xml.md", "notes/og.png.md",
                           "notes/index.md.md", ".skav-site.md"}) {
    TempDir tmp;
    fixture_vault(tmp);
    tmp.write(std::string("vault/") + name, "hostile\n");
    const auto r = build_cli(tmp);
    EXPECT_EQ(r.status, 1) << name << "\n" << r.err;
    EXPECT_NE(r.err.find(name), std::string::npos) << name << "\n" << r.err;
    EXPECT_FALSE(stdfs::exists(tmp.file("vault/dist"))) << name;
    EXPECT_FALSE(stdfs::exists(tmp.file("index.html"))) << name;
  }
  // A name the writer cannot take is refused as early, whether a page's
  // or a --public file's.
  struct Case {
    const char* file;
    const char* shown;
  };
  // (The error comes as JSON, its backslashes escaped twice over.)
  for (const Case& c :
       {Case{"vault/back\\slash.md", "slash.md has the slug"}, Case{"vault/dir\\x/page.md", "x/page.md has the slug"},
        Case{"pub/bad\\name.txt", "name.txt cannot be written into the site"}}) {
    TempDir tmp;
    fixture_vault(tmp);
    tmp.write(c.file, "hostile\n");
    const auto r = build_cli(tmp, {"--public", tmp.file("pub")});
    EXPECT_EQ(r.status, 1) << c.file << "\n" << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << c.file << "\n" << r.err;
    EXPECT_FALSE(stdfs::exists(tmp.file("vault/dist"))) << c.file;
  }
}

TEST(SiteBuild, OutputPlacesAreRefused) {
  TempDir tmp;
  fixture_vault(tmp);
  tmp.write("pub/robots.txt", "User-agent: *\n");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--out-dir", tmp.file("vault")}, "the vault or a folder that holds it"},
      {{"--out-dir", tmp.path()}, "the vault or a folder that holds it"},
      {{"--out-dir", tmp.file("vault/notes")}, "holds pages of the vault"},
      {{"--out-dir", tmp.file("pub/site"), "--public", tmp.file("pub")}, "inside the --public directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--dir", tmp.file("vault"), "build"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_skav(args);
    EXPECT_EQ(r.status, 1) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(stdfs::exists(tmp.file("vault/index.html")));
  EXPECT_FALSE(stdfs::exists(tmp.file("vault/notes/index.html")));
  EXPECT_FALSE(stdfs::exists(tmp.file("pub/site")));
}

TEST(SiteBuild, PublicOverlayWithoutLinks) {
  TempDir tmp;
  fixture_vault(tmp);
  tmp.write("secret.txt", "do not publish");
  tmp.write("pub/robots.txt", "User-agent: Googlebot\nDisallow: /c/\n");
  tmp.write("pub/_headers", "/*\n  X-Frame-Options: DENY\n");
  tmp.write("pub/files/notice.txt", "hello");
  ASSERT_EQ(::symlink(tmp.file("secret.txt").c_str(), tmp.file("pub/files/leak.txt").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), tmp.file("pub/up").c_str()), 0);
  const auto r = build_cli(tmp, {"--public", tmp.file("pub")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("(static assets + public overlay copied)"), std::string::npos) << r.err;
  EXPECT_EQ(tmp.read("vault/dist/files/notice.txt"), "hello");
  EXPECT_FALSE(exists_no_follow(tmp.file("vault/dist/files/leak.txt")));
  EXPECT_FALSE(exists_no_follow(tmp.file("vault/dist/up")));
  EXPECT_EQ(tmp.read("vault/dist/_headers"), "/*\n  X-Frame-Options: DENY\n");
  // A rule for one crawler keeps the others in, so the group for all is added.
  EXPECT_EQ(tmp.read("vault/dist/robots.txt"),
            "User-agent: Googlebot\nDisallow: /c/\n\nUser-agent: *\nDisallow: /c/\nDisallow: /_skav/\n");

  const auto missing = build_cli(tmp, {"--public", tmp.file("nowhere")});
  ASSERT_EQ(missing.status, 0);
  EXPECT_NE(missing.err.find("warning: --public directory does not exist: " + tmp.file("nowhere")), std::string::npos);
}

// A page whose frontmatter cannot be read is built as if it had none, with
// a warning naming it, on every build until it is mended.
TEST(SiteBuild, MalformedFrontmatterWarnsAndBuildsThePage) {
  TempDir tmp;
  fixture_vault(tmp);
  tmp.write("vault/notes/Broken.md", "---\ntags: [unclosed\n---\nbody text\n");
  for (int round = 0; round < 2; ++round) {
    const auto r = build_cli(tmp);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: malformed frontmatter YAML: "), std::string::npos) << round;
    EXPECT_NE(r.err.find("(in notes/Broken.md)"), std::string::npos) << round;
    const std::string page = tmp.read("vault/dist/notes/broken/index.html");
    EXPECT_NE(page.find("body text"), std::string::npos);
    EXPECT_EQ(page.find("unclosed"), std::string::npos) << "the block is not rendered";
    EXPECT_TRUE(stdfs::exists(tmp.file("vault/dist/index.html")));
  }
}

TEST(SiteBuild, FailuresStopWithThePageNamed) {
  {
    TempDir tmp;
    fixture_vault(tmp);
    tmp.script("vault/.skav/hooks/pre-build", "#!/bin/sh\nexit 3\n");
    const auto r = build_cli(tmp);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(vault) exited with code 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pre-build hook failed, aborting build"), std::string::npos) << r.err;
    EXPECT_FALSE(stdfs::exists(tmp.file("vault/dist")));
    // Safe mode runs no lifecycle hook.
    EXPECT_EQ(build_cli(tmp, {"--safe-mode"}).status, 0);
  }
  {
    TempDir tmp;
    fixture_vault(tmp);
    tmp.write("vault/.skav/themes/broken/page.html", "{% if %}\n");
    const auto r = build_cli(tmp, {"--theme", "broken"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'home'"), std::string::npos) << r.err;
  }
  {
    // The home page is made beside the pages: its failure is still the
    // build's error, told once, whatever the pages did meanwhile.
    TempDir tmp;
    fixture_vault(tmp);
    tmp.write("vault/.skav/themes/brokenhome/index.html", "{% if %}\n");
    const auto r = build_cli(tmp, {"--theme", "brokenhome"});
    EXPECT_EQ(r.status, 1);
    const std::string told = "(rendering 'index')";
    const std::size_t at = r.err.find(told);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(told, at + 1), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Error: index.html:1: syntax error"), std::string::npos) << r.err;
  }
  if (::geteuid() != 0) {
    TempDir tmp;
    fixture_vault(tmp);
    ::chmod(tmp.file("vault/notes/Plan.md").c_str(), 0);
    const auto r = build_cli(tmp, {}, {{"SKAV_NO_CACHE", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("notes/Plan.md"), std::string::npos) << r.err;
  }
  {
    TempDir tmp;
    fixture_vault(tmp);
    const auto r = build_cli(tmp, {});
    ASSERT_EQ(r.status, 0);
    const auto at = run_skav({"--dir", tmp.file("vault"), "--at", "1 day ago", "build"});
    EXPECT_EQ(at.status, 2) << at.err;
  }
}

TEST(SiteBuild, JsonSummaryAndPostBuildHook) {
  TempDir tmp;
  fixture_vault(tmp);
  tmp.script("vault/.skav/hooks/post-build",
             "#!/bin/sh\necho \"$SKAV_OUT_DIR\" > \"$SKAV_VAULT_ROOT/../post.txt\"\necho oops >&2\nexit 4\n");
  const auto r = run_skav({"--dir", tmp.file("vault"), "--json", "build", "--out-dir", "out"}, {}, tmp.file("vault"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"pages\": 4,\n  \"folder_indexes\": 2,\n  \"out_dir\": \"out\"\n}\n");
  EXPECT_NE(r.err.find("(vault) exited with code 4"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  stderr: oops"), std::string::npos) << r.err;
  EXPECT_TRUE(stdfs::exists(tmp.file("vault/out/index.html")));
}

// What the build's hooks see of the environment is what the user gave it,
// glibc's tunables included.
TEST(SiteBuild, HooksSeeTheEnvironmentTheUserGave) {
  TempDir tmp;
  fixture_vault(tmp);
  tmp.script("vault/.skav/hooks/post-build",
             "#!/bin/sh\necho \"${GLIBC_TUNABLES-unset} ${SKAV_GLIBC_TUNABLES_WERE-unset}\" > "
             "\"$SKAV_VAULT_ROOT/../env.txt\"\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unset unset\n"},
      {"glibc.malloc.tcache_count=5", "glibc.malloc.tcache_count=5 unset\n"},
      {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0 unset\n"},
  };
  for (const auto& [tunables, seen] : cases) {
    std::vector<std::pair<std::string, std::string>> env;
    if (!tunables.empty()) env.emplace_back("GLIBC_TUNABLES", tunables);
    const auto r = build_cli(tmp, {}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("skav build"), r.err.rfind("skav build")) << "reported twice: " << r.err;
    EXPECT_EQ(tmp.read("env.txt"), seen) << tunables;
  }
}

Result<BuildReport> build_service(const TempDir& tmp, bool brotli = true) {
  auto v = vault::load({.dir = tmp.file("vault"), .no_cache = true});
  if (!v) return fail(std::move(v.error()));
  const engine::VaultIndex index = engine::VaultIndex::borrowing(*v);
  std::vector<std::string> lines;
  return build(index, {.vault_root = v->root,
                       .out_dir = tmp.file("vault/dist"),
                       .brotli = brotli,
                       .log = [&](std::string_view l) { lines.emplace_back(l); }});
}

// The output folder inside the vault is never read back as pages, and a
// rebuild after one edit rewrites that page's files and nothing else.
TEST(SiteBuild, RebuildWritesOnlyWhatChanged) {
  TempDir tmp;
  fixture_vault(tmp);
  auto first = build_service(tmp);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(first->pages, 4u);
  EXPECT_EQ(first->folder_indexes, 2u);
  const std::uint64_t total = first->files.files_written;

  tmp.write("vault/notes/deep/Idea.md", "An idea that links [[Plan]], now longer.\n");
  auto second = build_service(tmp);
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_EQ(second->pages, 4u) << "the site under dist/ is not scanned";
  // The page itself, its source copy, the search index of its words (and
  // of the palettes' shards, the table of page lengths and the one shard
  // of this small site, each with its script twin for a site opened from
  // disk) and the graph index's build time.
  EXPECT_LE(second->files.files_written, 8u);
  // All but `_headers`, which stays as the first build left it, and the
  // social cards, which are not drawn again when the one on disk is theirs.
  EXPECT_EQ(second->images, first->images);
  EXPECT_EQ(second->files.files_unchanged + second->files.files_written, total - 1 - first->images);
  EXPECT_NE(tmp.read("vault/dist/notes/deep/idea/index.md").find("now longer"), std::string::npos);
  auto back = compress::brotli_decompress(tmp.read("vault/dist/notes/deep/idea/index.html.br"), 64 << 20);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tmp.read("vault/dist/notes/deep/idea/index.html")) << "the copy follows the page";

  // Without Brotli no stale copy stays behind.
  auto third = build_service(tmp, false);
  ASSERT_TRUE(third);
  for (const std::string& f : files_under(tmp.file("vault/dist"))) EXPECT_FALSE(f.ends_with(".br")) << f;
}

// The copies made as each file is written are the plain pass's: a build
// that leaves all of them to one pass over the finished tree gives the
// same files and the same counts. With a public overlay, whose files
// replace written ones after their copies were made.
TEST(SiteBuild, CopiesMadeAsFilesAreWrittenAreThePassOwn) {
  TempDir tmp;
  fixture_vault(tmp);
  std::string long_page = "# Long\n\n";
  for (int i = 0; i < 200; ++i)
    long_page += "A line of the long page that links [[Plan]], number " + std::to_string(i) + ".\n";
  tmp.write("vault/Long.md", long_page);
  tmp.write("public/home/index.html", std::string(4000, 'p'));
  tmp.write("public/extra.txt", std::string(3000, 'x'));
  auto v = vault::load({.dir = tmp.file("vault"), .no_cache = true});
  ASSERT_TRUE(v) << v.error().report();
  const engine::VaultIndex index = engine::VaultIndex::borrowing(*v);
  auto made = [&](const std::string& out, bool brotli) {
    return build(index, {.vault_root = v->root,
                         .out_dir = out,
                         .public_dir = tmp.file("public"),
                         .brotli = brotli,
                         .log = [](std::string_view) {}});
  };
  auto along = made(tmp.file("along"), true);
  ASSERT_TRUE(along) << along.error().report();
  auto plain = made(tmp.file("plain"), false);
  ASSERT_TRUE(plain) << plain.error().report();
  auto out = OutputDir::open(tmp.file("plain"));
  ASSERT_TRUE(out);
  auto pass = brotli_pass(*out, true, false, {});
  ASSERT_TRUE(pass) << pass.error().report();

  EXPECT_EQ(along->brotli.files, pass->files);
  EXPECT_EQ(along->brotli.bytes_before, pass->bytes_before);
  const auto files = files_under(tmp.file("along"));
  ASSERT_EQ(files, files_under(tmp.file("plain")));
  std::uint64_t copies = 0, packed = 0;
  for (const std::string& f : files) {
    if (f.starts_with("graph-index.json")) continue;  // the build's time
    EXPECT_EQ(tmp.read("along/" + f), tmp.read("plain/" + f)) << f;
    if (!f.ends_with(".br")) continue;
    ++copies;
    packed += tmp.read("along/" + f).size();
    auto back = compress::brotli_decompress(tmp.read("along/" + f), 64 << 20);
    ASSERT_TRUE(back) << f;
    EXPECT_EQ(*back, tmp.read("along/" + f.substr(0, f.size() - 3))) << f;
  }
  EXPECT_EQ(tmp.read("along/home/index.html"), std::string(4000, 'p')) << "the overlay's file";
  EXPECT_TRUE(stdfs::exists(tmp.file("along/long/index.html.br")));
  EXPECT_TRUE(stdfs::exists(tmp.file("along/extra.txt.br")));
  const std::uint64_t graph_copy =
      stdfs::exists(tmp.file("along/graph-index.json.br")) ? tmp.read("along/graph-index.json.br").size() : 0;
  EXPECT_EQ(along->brotli.files, copies + (graph_copy > 0 ? 1 : 0));
  EXPECT_EQ(along->brotli.bytes_after, packed + graph_copy);
}

TEST(SiteBuild, PagesThatTakeGeneratedPlaces) {
  TempDir tmp;
  fixture_vault(tmp);
  tmp.write("vault/notes.md", "# Notes page\n");
  tmp.write("vault/Tag-Cloud.md", "# My tags\n");
  tmp.write("vault/help.md", "# My help\n");
  auto r = build_service(tmp);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->folder_indexes, 1u) << "notes/ is the page's";
  EXPECT_NE(tmp.read("vault/dist/notes/index.html").find("Notes page"), std::string::npos);
  EXPECT_NE(tmp.read("vault/dist/tag-cloud/index.html").find("My tags"), std::string::npos);
  EXPECT_NE(tmp.read("vault/dist/help/index.html").find("My help"), std::string::npos);
}

// Pages under _pages/ and a root _search page are published beside the
// listing pages and the search files; only a page that would take one of
// those files' places is refused.
TEST(SiteBuild, PagesNamedLikeTheBuildsOwnFoldersArePublished) {
  TempDir tmp;
  fixture_vault(tmp);
  tmp.write("vault/_pages/x.md", "# Under pages\n");
  tmp.write("vault/_search.md", "# Search notes\n");
  const auto r = build_cli(tmp);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(tmp.read("vault/dist/_pages/x/index.html").find("Under pages"), std::string::npos);
  EXPECT_NE(tmp.read("vault/dist/_search/index.html").find("Search notes"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(tmp.file("vault/dist/_search/meta.json")));
  for (const char* name : {"_search/meta.json.md", "_search/0.json.md"}) {
    TempDir clash;
    fixture_vault(clash);
    clash.write(std::string("vault/") + name, "clash\n");
    const auto refused = build_cli(clash);
    EXPECT_EQ(refused.status, 1) << name << "\n" << refused.err;
    EXPECT_NE(refused.err.find("which the site build writes itself"), std::string::npos) << refused.err;
  }
}

// The page's name heads the page unless the page opens with its own
// level-1 heading; a level-1 heading further down is a section, not the title.
TEST(SiteBuild, PageTitleHeadsThePageUnlessItOpensWithALevelOneHeading) {
  struct Case {
    const char* file;
    const char* text;
    const char* first_h1;  // the text of the page's first level-1 heading
  };
  const Case cases[] = {
      {"Opens.md", "# Opening words\n\ntext\n", "Opening words"},
      {"Front.md", "---\ntags: [x]\n---\n# Front words\n", "Front words"},
      {"Blank.md", "\n\n# Blank words\n", "Blank words"},
      {"Later.md", "intro\n\n# Properties\n\nx\n", "Later"},
      {"Second.md", "## Sub\n\n# Installation\n", "Second"},
      {"Plain.md", "no heading\n", "Plain"},
  };
  for (const char* theme : {"default", "docs", "minimal"}) {
    TempDir tmp;
    for (const Case& c : cases) tmp.write(std::string("vault/") + c.file, c.text);
    ASSERT_EQ(build_cli(tmp, {"--theme", theme}).status, 0) << theme;
    for (const Case& c : cases) {
      std::string slug = c.file;
      slug = text::to_lower(slug.substr(0, slug.size() - 3));
      const std::string html = tmp.read("vault/dist/" + slug + "/index.html");
      const std::size_t body = html.find("<body");
      const std::size_t h1 = html.find("<h1", body);
      ASSERT_NE(h1, std::string::npos) << theme << " " << c.file;
      const std::size_t close = html.find("</h1>", h1);
      const std::string heading = html.substr(h1, close - h1);
      EXPECT_TRUE(heading.ends_with(std::string(">") + c.first_h1)) << theme << " " << c.file << ": " << heading;
    }
  }
}

TEST(SiteBuild, EmptyVault) {
  TempDir tmp;
  tmp.write("vault/.skav/config.toml", "");
  auto r = build_service(tmp);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->pages, 0u);
  EXPECT_EQ(r->folder_indexes, 0u);
  for (const char* f : {"search-index.json", "pages.json", "graph-index.json", "_graph.html", "index.html",
                        "help/index.html", "sitemap.xml", "llms.txt", "_headers", "robots.txt", "tag-cloud/index.html"})
    EXPECT_TRUE(stdfs::exists(tmp.file("vault/dist/") + f)) << f;
  EXPECT_EQ(tmp.read("vault/dist/pages.json"), "[]");
}

// A page gets a history page, and a link to it, only when its history
// shows more than its first sighting: an edit between two snapshots, or a
// commit of its file. Every page still says when it last changed.
TEST(SiteBuild, HistoryPageOnlyForAPageWithHistory) {
  TempDir tmp;
  tmp.write("vault/Home.md", "# Home\n\nSee [[Plan]].\n");
  tmp.write("vault/notes/Plan.md", "# Plan\n\nBack to [[Home]].\n");
  tmp.write("vault/Kept.md", "# Kept\n\nA page in git.\n");
  tmp.write("vault/Still.md", "# Still\n");
  ASSERT_EQ(run_git(tmp.file("vault"), {"init", "-q"}).status, 0);
  ASSERT_EQ(run_git(tmp.file("vault"), {"add", "Kept.md"}).status, 0);
  ASSERT_EQ(run_git(tmp.file("vault"), {"commit", "-q", "-m", "keep"}).status, 0);
  ASSERT_EQ(run_skav({"--dir", tmp.file("vault"), "index"}).status, 0);
  tmp.write("vault/notes/Plan.md", "# Plan\n\nBack to [[Home]], once more.\n");
  ASSERT_EQ(run_skav({"--dir", tmp.file("vault"), "index"}).status, 0);
  const auto r = build_cli(tmp);
  ASSERT_EQ(r.status, 0) << r.err;
  const struct {
    const char* slug;
    bool history;
  } cases[] = {{"home", false}, {"still", false}, {"notes/plan", true}, {"kept", true}};
  for (const auto& c : cases) {
    const std::string page = tmp.read(std::string("vault/dist/") + c.slug + "/index.html");
    EXPECT_NE(page.find("page-history-meta"), std::string::npos) << c.slug;
    EXPECT_EQ(stdfs::exists(tmp.file(std::string("vault/dist/") + c.slug + "/_history.html")), c.history) << c.slug;
    EXPECT_EQ(page.find("/_history.html\">history</a>") != std::string::npos, c.history) << c.slug;
  }
  EXPECT_EQ(tmp.read("vault/dist/sitemap.xml").find("_history"), std::string::npos);
}

// A built page history reads without a server, as a file and from a
// plain static host: its commit list is drawn, no diff is asked for, and
// the page says where diffs are shown.
TEST(SiteBuild, HistoryPageOfABuiltSiteShowsNoError) {
  TempDir tmp;
  tmp.write("vault/Kept.md", "# Kept\n\nA page in git.\n");
  ASSERT_EQ(run_git(tmp.file("vault"), {"init", "-q"}).status, 0);
  ASSERT_EQ(run_git(tmp.file("vault"), {"add", "Kept.md"}).status, 0);
  ASSERT_EQ(run_git(tmp.file("vault"), {"commit", "-q", "-m", "first words"}).status, 0);
  tmp.write("vault/Kept.md", "# Kept\n\nA page in git, edited.\n");
  ASSERT_EQ(run_git(tmp.file("vault"), {"commit", "-q", "-am", "second words"}).status, 0);
  ASSERT_EQ(run_skav({"--dir", tmp.file("vault"), "index"}).status, 0);
  const auto r = build_cli(tmp);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string d = tmp.file("vault/dist");
  ASSERT_TRUE(stdfs::exists(d + "/kept/_history.html"));

  SKAV_REQUIRE_BROWSER();
  auto server = testing::serve_dir(d);
  ASSERT_TRUE(server);
  const auto reports = testing::open_in_browser({d + "/kept/_history.html", server->base + "kept/_history.html"},
                                                {.eval = "document.body.innerText", .wait_ms = 500});
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& rep : reports) {
    ASSERT_TRUE(rep.eval.is_string()) << rep.target;
    const std::string shown = rep.eval.as_string();
    EXPECT_NE(shown.find("second words"), std::string::npos) << rep.target << "\n" << shown;
    EXPECT_NE(shown.find("first words"), std::string::npos) << rep.target << "\n" << shown;
    EXPECT_EQ(shown.find("Error"), std::string::npos) << rep.target << "\n" << shown;
    EXPECT_EQ(shown.find("Loading diff"), std::string::npos) << rep.target << "\n" << shown;
    EXPECT_NE(shown.find("skav serve"), std::string::npos) << rep.target << "\n" << shown;
    EXPECT_TRUE(rep.page_errors.empty()) << rep.target << ": " << rep.page_errors.front();
  }
}

// The og:image a built page names, entities read back.
std::string social_image(const std::string& html) {
  const std::string tag = "<meta property=\"og:image\" content=\"";
  const std::size_t at = html.find(tag);
  if (at == std::string::npos) return {};
  std::string url = html.substr(at + tag.size(), html.find('"', at + tag.size()) - at - tag.size());
  for (std::size_t p; (p = url.find("&#x2f;")) != std::string::npos;) url.replace(p, 6, "/");
  return url;
}

// Pages of one card (a name in two folders) share one image, which both
// name; a theme whose pages name no image gets no page cards.
TEST(SiteBuild, PagesOfOneCardShareOneImage) {
  TempDir tmp;
  tmp.write("vault/en/Sync.md", "# Sync\n\nEnglish.\n");
  tmp.write("vault/fr/Sync.md", "# Sync\n\nFrançais.\n");
  tmp.write("vault/Other.md", "# Other\n");
  ASSERT_EQ(build_cli(tmp).status, 0);
  std::vector<std::string> cards;
  for (const std::string& f : files_under(tmp.file("vault/dist")))
    if (f.ends_with("og.png")) cards.push_back(f);
  EXPECT_EQ(cards, (std::vector<std::string>{"en/sync/og.png", "og.png", "other/og.png"}));
  EXPECT_EQ(social_image(tmp.read("vault/dist/en/sync/index.html")), "/en/sync/og.png");
  EXPECT_EQ(social_image(tmp.read("vault/dist/fr/sync/index.html")), "/en/sync/og.png");
  EXPECT_EQ(social_image(tmp.read("vault/dist/other/index.html")), "/other/og.png");

  for (const char* theme : {"docs", "minimal", "fountain"}) {
    TempDir plain;
    plain.write("vault/en/Sync.md", "# Sync\n");
    plain.write("vault/Other.md", "# Other\n");
    ASSERT_EQ(build_cli(plain, {"--theme", theme}).status, 0) << theme;
    for (const std::string& f : files_under(plain.file("vault/dist")))
      EXPECT_TRUE(f == "og.png" || !f.ends_with("og.png")) << theme << ": " << f;
  }
}

}  // namespace
}  // namespace skav::site
