// A rebuild that takes pages and Brotli copies from the previous build's
// cache gives, after any edit, exactly the site a build into an empty
// folder gives; a cache that is corrupt, foreign or out of step with the
// files never changes the site.
#include "site/build_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "base/compress/compress.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/json/value.hpp"
#include "site/build.hpp"
#include "site/graph_positions.hpp"
#include "support/json_member.hpp"
#include "support/temp_dir.hpp"
#include "vault/reindex.hpp"
#include "vault/vault.hpp"

namespace skav::site {
namespace {

using skav::testing::TempDir;
namespace stdfs = std::filesystem;

void cache_fixture_vault(const TempDir& tmp) {
  tmp.write("vault/Home.md", "---\ntags: [alpha]\n---\n# Home\n\nSee [[Plan]] and [[Missing Page]].\n");
  tmp.write("vault/notes/Plan.md", "# Plan\n\nBack to [[Home]].\n\n- step one\n- step two\n");
  tmp.write("vault/notes/deep/Idea.md", "An idea that links [[Plan]].\n");
  tmp.write("vault/notes/Lonely.md", "Nobody links here, and it links nowhere.\n");
  // The page names its social card, which the built-in docs layout does
  // not: the cards are made, and kept, as the default theme's are.
  tmp.write("vault/.skav/themes/docs/page.html",
            "{% extends \"base.html\" %}{% block head %}<meta property=\"og:image\" content=\"og.png\">{% endblock %}"
            "{% block content %}<article>{{ page.content_html|safe }}</article>"
            "{{ page.transclusion_cards|safe }}{% endblock %}");
}

struct Built {
  Result<BuildReport> report;
  std::vector<std::string> lines;
};

Built build_into(const TempDir& tmp, const std::string& out, bool brotli = true) {
  Built b{fail("not built"), {}};
  auto v = vault::load({.dir = tmp.file("vault"), .no_cache = true});
  if (!v) {
    b.report = fail(std::move(v.error()));
    return b;
  }
  const engine::VaultIndex index = engine::VaultIndex::borrowing(*v);
  b.report = build(
      index, {.vault_root = v->root, .out_dir = out, .theme = "docs", .brotli = brotli, .log = [&](std::string_view l) {
                b.lines.emplace_back(l);
              }});
  return b;
}

// Every file of the site by path, with the graph index's build time left
// out (two builds a second apart differ there; so does a graph page that
// holds the index), Brotli copies decoded.
std::map<std::string, std::string> site_tree(const std::string& root) {
  static const std::regex kGenerated("\"generated_at\":\"[^\"]*\"");
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = stdfs::relative(e.path(), root).string();
    auto read = fs::read_file(e.path().string());
    std::string bytes = read ? std::move(*read) : std::string("unreadable");
    if (rel.ends_with(".br")) {
      auto back = compress::brotli_decompress(bytes, 64 << 20);
      bytes = back ? "decoded:" + *back : "undecodable";
    }
    if (rel.starts_with("graph-index.json") || rel.starts_with("_graph.html"))
      bytes = std::regex_replace(bytes, kGenerated, "\"generated_at\":\"\"");
    out.emplace(rel, std::move(bytes));
  }
  return out;
}

// A build deletes nothing, so the rebuild may also hold the files of a
// page that has gone, under `stale`.
void expect_same_tree(const std::string& rebuilt, const std::string& cold, const std::string& label,
                      const std::string& stale = "") {
  const auto a = site_tree(rebuilt), b = site_tree(cold);
  for (const auto& [rel, bytes] : b) {
    auto it = a.find(rel);
    if (it == a.end()) {
      ADD_FAILURE() << label << ": the rebuild lacks " << rel;
      continue;
    }
    EXPECT_TRUE(it->second == bytes) << label << ": " << rel << " differs from a build into an empty folder";
  }
  for (const auto& [rel, bytes] : a)
    EXPECT_TRUE(b.count(rel) || (!stale.empty() && rel.starts_with(stale)))
        << label << ": the rebuild has " << rel << " that a fresh build has not";
}

struct Edit {
  const char* name;
  std::function<void(const TempDir&)> apply;
  // Pages taken from the cache; the rest are made again.
  std::uint64_t reused;
  // Documents of the search index copied from the last one.
  std::uint64_t search_reused;
  std::string stale = "";
  // Done before the first build.
  std::function<void(const TempDir&)> before = {};
};

// What `skav index` records: a snapshot of the vault in its history.
void record_snapshot(const TempDir& t) {
  auto r = vault::reindex({.open = {.dir = t.file("vault")}});
  ASSERT_TRUE(r) << r.error().report();
}

TEST(SiteBuildCache, RebuildAfterAnEditIsTheFreshSite) {
  const std::vector<Edit> edits = {
      {"nothing", [](const TempDir&) {}, 4, 4},
      {"one body",
       [](const TempDir& t) { t.write("vault/notes/deep/Idea.md", "An idea that links [[Plan]], longer.\n"); }, 3, 3},
      {"a title",
       [](const TempDir& t) {
         stdfs::rename(t.file("vault/notes/deep/Idea.md"), t.file("vault/notes/deep/Notion.md"));
       },
       0, 3, "notes/deep/idea/"},
      {"a link added",
       [](const TempDir& t) { t.write("vault/notes/Lonely.md", "Nobody links here, but it links [[Home]].\n"); }, 0, 3},
      {"a theme file",
       [](const TempDir& t) {
         t.write(
             "vault/.skav/themes/docs/page.html",
             "{% extends \"base.html\" %}{% block head %}<meta property=\"og:image\" content=\"og.png\">{% endblock %}"
             "{% block content %}<main>{{ page.content_html|safe }}</main>{% endblock %}");
       },
       0, 4},
      {"a static file", [](const TempDir& t) { t.write("vault/.skav/static/extra.css", "body { color: red }\n"); }, 0,
       4},
      {"a page added", [](const TempDir& t) { t.write("vault/New.md", "A new page about [[Plan]].\n"); }, 0, 4},
      // The link table changes while every link text stays: [[Missing Page]]
      // now leads somewhere.
      {"a missing page appears", [](const TempDir& t) { t.write("vault/Missing Page.md", "Here at last.\n"); }, 0, 4},
      {"a link's target changes case",
       [](const TempDir& t) { stdfs::rename(t.file("vault/notes/Plan.md"), t.file("vault/notes/plan.md")); }, 0, 3,
       "notes/plan/"},
      {"a page removed", [](const TempDir& t) { stdfs::remove(t.file("vault/notes/Lonely.md")); }, 0, 3,
       "notes/lonely/"},
      {"frontmatter tags",
       [](const TempDir& t) {
         t.write("vault/Home.md", "---\ntags: [alpha, gamma]\n---\n# Home\n\nSee [[Plan]] and [[Missing Page]].\n");
       },
       2, 3},
      {"a frontmatter description",
       [](const TempDir& t) {
         t.write("vault/Home.md",
                 "---\ntags: [alpha]\ndescription: The start.\n---\n# Home\n\nSee [[Plan]] and [[Missing Page]].\n");
       },
       2, 3},
      {"frontmatter alone, body and tags kept",
       [](const TempDir& t) {
         t.write("vault/Home.md",
                 "---\ntags: [alpha]\ntitle: 1.5\n---\n# Home\n\nSee [[Plan]] and [[Missing Page]].\n");
       },
       2, 3},
      {"the description from the body",
       [](const TempDir& t) { t.write("vault/notes/Lonely.md", "Somebody may link here, and it links nowhere.\n"); }, 3,
       3},
      // The page's time is put back after the edit: its Merkle root still
      // tells the text changed.
      {"an edit that keeps the file's time",
       [](const TempDir& t) {
         const std::string path = t.file("vault/notes/deep/Idea.md");
         const auto time = stdfs::last_write_time(path);
         t.write("vault/notes/deep/Idea.md", "An idea that links [[Plan]], changed.\n");
         stdfs::last_write_time(path, time);
       },
       3, 3},
      // The history the pages and the vault history page show.
      {"a first snapshot",
       [](const TempDir& t) {
         t.write("vault/notes/deep/Idea.md", "An idea that links [[Plan]], recorded.\n");
         record_snapshot(t);
       },
       0, 3},
      {"another snapshot",
       [](const TempDir& t) {
         t.write("vault/notes/Plan.md", "# Plan\n\nBack to [[Home]].\n\n- step one\n- step two\n- step three\n");
         record_snapshot(t);
       },
       0, 3, "", record_snapshot},
      {"a link added, the graph inlined",
       [](const TempDir& t) { t.write("vault/notes/Lonely.md", "Nobody links here, but it links [[Plan]].\n"); }, 0, 3,
       "",
       [](const TempDir& t) {
         t.write("vault/.skav/themes/docs/theme.toml", "name = \"docs\"\ngraph_inline = true\n");
       }},
  };
  for (const Edit& edit : edits) {
    TempDir tmp;
    cache_fixture_vault(tmp);
    if (edit.before) edit.before(tmp);
    const std::string out = tmp.file("vault/dist");
    auto first = build_into(tmp, out);
    ASSERT_TRUE(first.report) << first.report.error().report();
    ASSERT_TRUE(stdfs::exists(tmp.file("vault/.skav/") + std::string(kBuildCacheFile)));
    edit.apply(tmp);
    auto again = build_into(tmp, out);
    ASSERT_TRUE(again.report) << edit.name << ": " << again.report.error().report();
    auto cold = build_into(tmp, tmp.file("cold"));
    ASSERT_TRUE(cold.report) << cold.report.error().report();
    expect_same_tree(out, tmp.file("cold"), edit.name, edit.stale);
    EXPECT_EQ(again.report->pages, cold.report->pages) << edit.name;
    EXPECT_EQ(again.report->images, cold.report->images) << edit.name;
    // What the rebuild found already made: the pages it did not render.
    EXPECT_LE(again.report->files.files_written, cold.report->files.files_written) << edit.name;
    EXPECT_EQ(first.report->pages_reused, 0u);
    EXPECT_EQ(again.report->pages_reused, edit.reused) << edit.name;
    EXPECT_EQ(again.report->search_docs_reused, edit.search_reused) << edit.name;
    if (edit.reused == again.report->pages) {
      EXPECT_LE(again.report->files.files_written, 1u) << "only the graph index's time: " << edit.name;
    }
  }
}

// The caches name every output path and source hash and the files' stat
// data: kept in the vault's state folder, never in the site, and still
// used by the next build. What an older build left in the site's folder
// goes when it reads as the build's own; a user's file of such a name stays.
TEST(SiteBuildCache, TheCachesAreKeptWithTheVaultNotPublished) {
  TempDir tmp;
  cache_fixture_vault(tmp);
  const std::string out = tmp.file("vault/dist");
  ASSERT_TRUE(build_into(tmp, out).report);
  tmp.write("vault/dist/.skav-site-cache", std::string("skav-site-cache\x07", 16) + "an older build's");
  tmp.write("vault/dist/.skav-graph-positions", "my own notes\n");
  auto first = build_into(tmp, out);
  ASSERT_TRUE(first.report) << first.report.error().report();
  std::vector<std::string> hidden;
  for (const auto& e : stdfs::recursive_directory_iterator(out))
    if (e.path().filename().string().starts_with(".")) hidden.push_back(stdfs::relative(e.path(), out).string());
  std::sort(hidden.begin(), hidden.end());
  EXPECT_EQ(hidden, (std::vector<std::string>{".skav-graph-positions", ".skav-site"}));
  EXPECT_EQ(tmp.read("vault/dist/.skav-graph-positions"), "my own notes\n");
  for (std::string_view file : {kBuildCacheFile, kGraphPositionsFile})
    EXPECT_TRUE(stdfs::is_regular_file(tmp.file("vault/.skav/" + std::string(file)))) << file;
  auto again = build_into(tmp, out);
  ASSERT_TRUE(again.report) << again.report.error().report();
  EXPECT_EQ(again.report->pages_reused, again.report->pages);
}

// The rebuild of an unchanged vault renders no page: every page file stays
// the very file the first build wrote.
TEST(SiteBuildCache, UnchangedPagesAreNotMadeAgain) {
  TempDir tmp;
  cache_fixture_vault(tmp);
  const std::string out = tmp.file("vault/dist");
  ASSERT_TRUE(build_into(tmp, out).report);
  const auto before = stdfs::last_write_time(tmp.file("vault/dist/notes/plan/index.html"));
  tmp.write("vault/notes/Lonely.md", "Nobody links here, and it still links nowhere.\n");
  auto again = build_into(tmp, out);
  ASSERT_TRUE(again.report);
  EXPECT_EQ(stdfs::last_write_time(tmp.file("vault/dist/notes/plan/index.html")), before);
  EXPECT_NE(tmp.read("vault/dist/notes/lonely/index.md").find("still"), std::string::npos);
}

// A page file changed or removed behind the build's back is made again,
// although the cache still names its key.
TEST(SiteBuildCache, FilesTouchedSinceAreMadeAgain) {
  TempDir tmp;
  cache_fixture_vault(tmp);
  const std::string out = tmp.file("vault/dist");
  ASSERT_TRUE(build_into(tmp, out).report);
  const std::string page = tmp.file("vault/dist/notes/plan/index.html");
  const std::string html = tmp.read("vault/dist/notes/plan/index.html");
  tmp.write("vault/dist/notes/plan/index.html", "tampered");
  stdfs::remove(tmp.file("vault/dist/home/og.png"));
  stdfs::remove(tmp.file("vault/dist/home/index.md"));
  tmp.write("vault/dist/home/index.html.br", "not brotli");
  // The site's own files too: the home page, help, sitemap and llms.txt.
  const std::string home = tmp.read("vault/dist/index.html");
  tmp.write("vault/dist/index.html", "tampered");
  stdfs::remove(tmp.file("vault/dist/help/index.html"));
  tmp.write("vault/dist/sitemap.xml", "tampered");
  stdfs::remove(tmp.file("vault/dist/llms.txt"));
  // And a folder's page.
  ASSERT_TRUE(stdfs::exists(tmp.file("vault/dist/notes/deep/index.html")));
  tmp.write("vault/dist/notes/deep/index.html", "tampered");
  ASSERT_TRUE(build_into(tmp, out).report);
  EXPECT_EQ(tmp.read("vault/dist/index.html"), home);
  EXPECT_EQ(tmp.read("vault/dist/notes/plan/index.html"), html);
  EXPECT_TRUE(stdfs::exists(tmp.file("vault/dist/home/og.png")));
  EXPECT_TRUE(stdfs::exists(tmp.file("vault/dist/home/index.md")));
  ASSERT_TRUE(build_into(tmp, tmp.file("cold")).report);
  expect_same_tree(out, tmp.file("cold"), "tampered");
  (void)page;
}

TEST(SiteBuildCache, CorruptOrForeignCacheFilesAreIgnored) {
  const std::vector<std::pair<const char*, std::string>> caches = {
      {"empty", ""},
      {"not json", "\x89PNG garbage \xff\xfe"},
      {"another format", R"({"format":"something-else","version":1,"pages":{}})"},
      {"a later version", R"({"format":"skav-site-cache","version":99,"pages":{}})"},
      {"wrong types",
       R"({"format":"skav-site-cache","version":1,"pages":{"notes/plan":{"key":7,"files":"x"}},"brotli":[]})"},
      {"paths outside",
       R"({"format":"skav-site-cache","version":1,"pages":{"notes/plan":{"key":"k","files":[["../../etc/passwd",1,2,3,4,5,6,7]]}},"brotli":{"../x":[1,2,3,4,5,6,7,1,2,3,4,5,6,7]}})"},
      {"a directory", ""},
  };
  for (const auto& [name, text] : caches) {
    TempDir tmp;
    cache_fixture_vault(tmp);
    const std::string out = tmp.file("vault/dist");
    ASSERT_TRUE(build_into(tmp, out).report);
    const std::string cache = tmp.file("vault/.skav/") + std::string(kBuildCacheFile);
    stdfs::remove(cache);
    if (std::string_view(name) == "a directory") stdfs::create_directory(cache);
    else tmp.write("vault/.skav/" + std::string(kBuildCacheFile), text);
    tmp.write("vault/notes/Plan.md", "# Plan\n\nBack to [[Home]], changed.\n");
    auto again = build_into(tmp, out);
    ASSERT_TRUE(again.report) << name << ": " << again.report.error().report();
    ASSERT_TRUE(build_into(tmp, tmp.file("cold")).report);
    expect_same_tree(out, tmp.file("cold"), name);
  }
}

// The two indexes a rebuild splices are taken from the last build only
// while they stand as it left them: replaced since (by hand, or by a
// public overlay), they are made afresh. A spliced graph index is whole
// JSON with this build's time.
TEST(SiteBuildCache, IndexesReplacedSinceAreMadeAfresh) {
  TempDir tmp;
  cache_fixture_vault(tmp);
  const std::string out = tmp.file("vault/dist");
  ASSERT_TRUE(build_into(tmp, out).report);
  auto spliced = build_into(tmp, out);
  ASSERT_TRUE(spliced.report);
  EXPECT_EQ(spliced.report->search_docs_reused, 4u);
  auto graph = json::from_text<json::Value>(tmp.read("vault/dist/graph-index.json"));
  ASSERT_TRUE(graph && graph->is_object());
  const json::Value* at = skav::testing::member(*graph, "attributes").find("generated_at");
  ASSERT_TRUE(at && at->is_string());
  EXPECT_TRUE(std::regex_match(at->as_string(), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << at->as_string();

  // Same sizes, other bytes: only the files' own stamps tell.
  for (const char* rel : {"search-index.json", "graph-index.json"}) {
    std::string bytes = tmp.read(std::string("vault/dist/") + rel);
    std::replace(bytes.begin(), bytes.end(), '1', '2');
    tmp.write(std::string("vault/dist/") + rel, bytes);
  }
  tmp.write("vault/notes/Plan.md", "# Plan\n\nBack to [[Home]], changed.\n");
  auto again = build_into(tmp, out);
  ASSERT_TRUE(again.report) << again.report.error().report();
  EXPECT_EQ(again.report->search_docs_reused, 0u);
  ASSERT_TRUE(build_into(tmp, tmp.file("cold")).report);
  expect_same_tree(out, tmp.file("cold"), "indexes replaced");
}

// A cache file cut short, or with bytes after its end, is not read at all:
// every page is made again.
TEST(SiteBuildCache, ACacheFileCutShortOrExtendedIsIgnored) {
  for (const bool cut : {true, false}) {
    TempDir tmp;
    cache_fixture_vault(tmp);
    const std::string out = tmp.file("vault/dist");
    ASSERT_TRUE(build_into(tmp, out).report);
    const std::string cache = tmp.file("vault/.skav/") + std::string(kBuildCacheFile);
    std::string bytes = *fs::read_file(cache);
    ASSERT_GT(bytes.size(), 16u);
    if (cut) bytes.pop_back();
    else bytes += '\0';
    tmp.write("vault/.skav/" + std::string(kBuildCacheFile), bytes);
    auto again = build_into(tmp, out);
    ASSERT_TRUE(again.report) << again.report.error().report();
    EXPECT_EQ(again.report->pages_reused, 0u) << (cut ? "cut short" : "extended");
    EXPECT_EQ(again.report->search_docs_reused, 0u);
    ASSERT_TRUE(build_into(tmp, tmp.file("cold")).report);
    expect_same_tree(out, tmp.file("cold"), cut ? "cut short" : "extended");
  }
}

// An output folder holding one page and its Brotli copy.
Result<OutputDir> page_and_copy(const TempDir& tmp) {
  tmp.write("out/a/index.html", "<p>a</p>");
  tmp.write("out/a/index.html.br", "copy");
  return OutputDir::open(tmp.file("out"));
}

// The save made partly ahead, beside a pass, writes what a plain save
// would, and keeps what was recorded after it was made, in the pass's
// sections and in the others.
TEST(SiteBuildCache, ASaveMadeAheadWritesTheSameAndLosesNothing) {
  TempDir tmp;
  auto out = page_and_copy(tmp);
  ASSERT_TRUE(out);
  const auto file = *fs::file_identity(tmp.file("out/a/index.html"));
  const auto copy = *fs::file_identity(tmp.file("out/a/index.html.br"));
  const auto fill = [&](BuildCache& c) {
    c.record_page("a", "k1", {"a/index.html"});
    c.record_facts("A.md", "stamp", {.digest = std::string(32, 'a'), .frontmatter = "{}", .description = "A."});
  };
  BuildCache plain = BuildCache::load(*out, tmp.file("cache"));
  fill(plain);
  plain.record_brotli("a/index.html", file, copy);
  ASSERT_TRUE(plain.save(tmp.file("cache")));
  const std::string plain_bytes = tmp.read("cache");

  BuildCache ahead = BuildCache::load(*out, tmp.file("cache"));
  fill(ahead);
  ahead.prepare_save();
  ahead.record_brotli_all({{.rel = "a/index.html", .file = file, .copy = copy}, {}});
  ASSERT_TRUE(ahead.save(tmp.file("cache")));
  EXPECT_EQ(tmp.read("cache"), plain_bytes);

  BuildCache late = BuildCache::load(*out, tmp.file("cache"));
  late.keep_pages({"a"});
  late.prepare_save();
  late.record_facts("B.md", "stamp", {.digest = std::string(32, 'b'), .frontmatter = "{}", .description = ""});
  ASSERT_TRUE(late.save(tmp.file("cache")));
  BuildCache back = BuildCache::load(*out, tmp.file("cache"));
  EXPECT_TRUE(back.page_fresh("a", "k1"));
  EXPECT_TRUE(back.facts("B.md", "stamp"));
  EXPECT_EQ(back.fact_digest("B.md", "stamp"), std::optional(std::string(32, 'b')));
  EXPECT_FALSE(back.fact_digest("B.md", "other stamp"));
}

// The keys of one slug differ as soon as anything they cover differs, and
// a cache read back holds what was recorded.
TEST(SiteBuildCache, RecordedPagesAndCopiesReadBack) {
  TempDir tmp;
  auto out = page_and_copy(tmp);
  ASSERT_TRUE(out);
  BuildCache cache = BuildCache::load(*out, tmp.file("cache"));
  EXPECT_FALSE(cache.page_fresh("a", "k1"));
  cache.record_page("a", "k1", {"a/index.html"});
  const auto file = *fs::file_identity(tmp.file("out/a/index.html"));
  const auto copy = *fs::file_identity(tmp.file("out/a/index.html.br"));
  cache.record_brotli("a/index.html", file, copy);
  const BuildCache::Pieces pieces{
      .quality = 2,
      .window = 22,
      .pieces =
          {{.digest = std::string(32, 'd'), .offset = 0, .packed_offset = 0, .packed_length = 3, .length = 4u << 20},
           {.digest = std::string(32, 'e'), .offset = 4u << 20, .packed_offset = 3, .packed_length = 1, .length = 9}},
      .places = {300000, 5000000}};
  cache.record_pieces("a/index.html", copy, pieces);
  cache.record_links("links", LinkTable{.entries = {{"plan", "Plan", "notes/plan"}, {"x|y", "", "z"}}, .digest = "dg"});
  cache.record_facts("notes/Plan.md", "stamp",
                     {.digest = std::string(32, 'p'), .frontmatter = R"({"tags":["a"]})", .description = "A plan."});
  cache.record_facts("Gone.md", "stamp", {.digest = "g", .frontmatter = "{}", .description = ""});
  ASSERT_TRUE(cache.save(tmp.file("cache")));

  BuildCache back = BuildCache::load(*out, tmp.file("cache"));
  std::vector<std::string> files;
  EXPECT_TRUE(back.page_fresh("a", "k1", &files));
  EXPECT_EQ(files, std::vector<std::string>{"a/index.html"});
  EXPECT_FALSE(back.page_fresh("a", "k2"));
  EXPECT_FALSE(back.page_fresh("b", "k1"));
  EXPECT_EQ(back.brotli_fresh("a/index.html", file, copy), std::optional<std::uint64_t>(4));
  EXPECT_FALSE(back.brotli_fresh("a/index.html", copy, copy));
  auto read = back.pieces("a/index.html", copy);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->pieces.size(), 2u);
  EXPECT_EQ(read->quality, 2u);
  EXPECT_EQ(read->window, 22u);
  EXPECT_EQ(read->pieces[1].digest, std::string(32, 'e'));
  EXPECT_EQ(read->pieces[1].offset, 4u << 20);
  EXPECT_EQ(read->pieces[1].packed_offset, 3u);
  EXPECT_EQ(read->pieces[1].packed_length, 1u);
  EXPECT_EQ(read->pieces[1].length, 9u);
  EXPECT_EQ(read->places, (std::vector<std::uint64_t>{300000, 5000000}));
  EXPECT_EQ(back.copied_from("a/index.html", copy), std::optional(file));
  EXPECT_FALSE(back.copied_from("a/index.html", file));
  EXPECT_FALSE(back.pieces("a/index.html", file)) << "another copy than the one its pieces describe";
  auto links = back.links("links");
  ASSERT_TRUE(links);
  EXPECT_EQ(links->digest, "dg");
  EXPECT_EQ(links->entries,
            (std::vector<std::array<std::string, 3>>{{"plan", "Plan", "notes/plan"}, {"x|y", "", "z"}}));
  EXPECT_FALSE(back.links("other links"));
  auto facts = back.facts("notes/Plan.md", "stamp");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->digest, std::string(32, 'p'));
  EXPECT_EQ(facts->frontmatter, R"({"tags":["a"]})");
  EXPECT_EQ(facts->description, "A plan.");
  EXPECT_FALSE(back.facts("notes/Plan.md", "another stamp"));
  EXPECT_FALSE(back.facts("Plan.md", "stamp"));
  // Only the facts kept go on to the next cache.
  back.keep_facts({"notes/Plan.md", "Plan.md"});
  ASSERT_TRUE(back.save(tmp.file("cache")));
  BuildCache next = BuildCache::load(*out, tmp.file("cache"));
  EXPECT_TRUE(next.facts("notes/Plan.md", "stamp"));
  EXPECT_FALSE(next.facts("Gone.md", "stamp"));
  // Rewritten by rename, as every build writes: another file.
  tmp.write("out/a/index.html", "<p>a</p>");
  EXPECT_FALSE(back.page_fresh("a", "k1"));
  // Only what a build recorded is kept: a new cache that recorded nothing.
  ASSERT_TRUE(BuildCache::load(*out, tmp.file("cache")).save(tmp.file("cache")));
  EXPECT_FALSE(BuildCache::load(*out, tmp.file("cache")).brotli_fresh("a/index.html", file, copy));
}

}  // namespace
}  // namespace skav::site
