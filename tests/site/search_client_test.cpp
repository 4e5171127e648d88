/*
 * Checks the search data of a site from the bottom up: cutting prose into tokens, splitting a page
 * into sections, the one-line JSON index, its reuse for a later build, and the term shards. Most
 * tests load a small vault, run it through the index or shard writer, parse the JSON and compare
 * it with counts made by the test or with an index made afresh. Reuse takes two runs in order: the
 * first fills a SearchIndexLayout, and the second gets that layout with the first text, page
 * digests and a salt, and reports what it copied.
 */
#include "site/search/client_search.hpp"
#include "site/search/shards.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "merkle/blake3.hpp"
#include "site_fixture.hpp"
#include "support/json_member.hpp"

namespace skav::site {
namespace {

// The callback is handed views, so each token is copied into a string of its own before the list
// is returned.
std::vector<std::string> tokens(std::string_view prose) {
  std::vector<std::string> out;
  for_each_search_token(prose, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

TEST(SearchTokens, WordsAsTheSearchCommandCutsThem) {
  struct Case {
    const char* prose;
    std::vector<std::string> want;
  } cases[] = {
      {"Ünïcode 42 x-ray", {"ünïcode", "42", "x", "ray"}},
      {"", {}},
      {"--- ,;!", {}},
      {"CamelCase_snake", {"camelcase", "snake"}},
      {"İstanbul ΣΟΦΟΣ", {"i̇stanbul", "σοφος"}},
      // Text written without spaces is cut into words, as `skav search` cuts it.
      {"東京タワー２", {"東京タワー", "２"}},
      {"データの同期を設定します", {"データ", "の", "同期", "を", "設定", "し", "ます"}},
      {"如何同步数据", {"如何", "同步", "数据"}},
      {"a\xff"
       "b",
       {"a", "b"}},  // an ill-formed byte separates
  };
  // Lower-casing follows Unicode and may change a word's length: "İ" becomes an i with a combining
  // dot, and the capital sigma that ends a word takes its final form. Width is not folded, so "２"
  // stays a full-width digit. The underscore separates words, but a change of case inside one does
  // not.
  for (const auto& c : cases) EXPECT_EQ(tokens(c.prose), c.want) << c.prose;
}

TEST(SearchSections, HeadingsSplitTextOutsideFrontmatterAndCode) {
  using S = SearchSection;
  struct Case {
    const char* name;
    const char* text;
    std::vector<S> want;
  } cases[] = {
      {"frontmatter, fence and heading",
       "---\ntitle: x\n---\nIntro  line\n```\ncode\n```\n## Setup\nstep one\n\nstep two\n",
       {S{"", 1, "Intro line"}, S{"Setup", 8, "step one step two"}}},
      {"heading only", "# Title", {S{"Title", 1, ""}}},
      {"nothing", "", {}},
      {"blank lines only", "\n  \n\n", {}},
      {"hashes that are text", "####### seven\n#\nend", {S{"", 1, "####### seven end"}}},
      {"comments and tildes", "<!-- note -->\n~~~\nhidden\n~~~\nshown\r\n", {S{"", 1, "shown"}}},
      {"later rule is text", "a\n---\nb", {S{"", 1, "a --- b"}}},
      {"unclosed frontmatter hides everything", "---\n# H\ntext", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_sections(c.text), c.want) << c.name;
}

TEST(SearchIndex, EveryFieldOfASmallVault) {
  auto site = testing::load_site({
      {"alpha.md", "---\ntags: [x]\n---\n# Alpha\nThe quick fox `inline code` and [[Beta]].\n\n```\nnot prose\n```\n"},
      {"notes/beta.md", "Beta fox fox\n"},
      // Escaped, so the reader sees the tags as text (raw tags are no text).
      {"a \"q\" <b>.md", "<\\/script>\\<script>alert(1)<\\/script>\n"},
  });
  auto text = search_index_json(*site->index, site->root());
  ASSERT_TRUE(text) << text.error().report();
  // The index is a single line; line breaks in the pages must not come through.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_TRUE(text->starts_with("{\"avgDl\":")) << *text;
  auto doc = json::from_text<json::Value>(*text);
  ASSERT_TRUE(doc) << doc.error().display();

  // Entry i of "docs" describes file i of the index, so both lists are walked with one counter.
  const auto& docs = skav::testing::member(*doc, "docs").as_array();
  ASSERT_EQ(docs.size(), site->index->files().size());
  std::uint64_t total = 0;
  // A second count of the pages that hold each term, made from the "tf" objects and compared with
  // the index's own "df" below.
  StringMap<std::uint64_t> df;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto& file = site->index->files()[i];
    const auto& d = docs[i];
    EXPECT_EQ(skav::testing::member(d, "n").as_string(), file.page_name);
    EXPECT_EQ(skav::testing::member(d, "s").as_string(), *site->index->slug_of(file.page_name));
    std::uint64_t sum = 0;
    // A term is a key once per page, so df grows by one for each page while sum adds up every
    // occurrence.
    for (const auto& [term, n] : skav::testing::member(d, "tf").as_object()) {
      sum += n.as_u64();
      ++df[term];
    }
    EXPECT_EQ(skav::testing::member(d, "dl").as_u64(), sum) << file.page_name;
    total += sum;
    if (file.page_name == "alpha") {
      const auto& tf = skav::testing::member(d, "tf").as_object();
      EXPECT_EQ(tf.at("fox").as_u64(), 1u);
      EXPECT_EQ(tf.count("inline"), 0u);  // inline code is not prose
      EXPECT_EQ(tf.count("prose"), 0u);   // nor is a fenced block
      EXPECT_EQ(tf.count("tags"), 0u);    // nor the frontmatter
      const auto& secs = skav::testing::member(d, "secs").as_array();
      ASSERT_EQ(secs.size(), 1u);
      EXPECT_EQ(skav::testing::member(secs[0], "h").as_string(), "Alpha");
      EXPECT_EQ(skav::testing::member(secs[0], "l").as_u64(), 4u);
      EXPECT_EQ(skav::testing::member(secs[0], "t").as_string(), "The quick fox inline code and Beta.");
    }
    if (file.page_name == "beta") {
      EXPECT_EQ(skav::testing::member(d, "s").as_string(), "notes/beta");
    }
    if (file.page_name == "a \"q\" <b>") {
      // Hostile text stays data: it reads back whole, and no "<" of it is
      // left to end a script element the index may be inlined in.
      EXPECT_EQ(skav::testing::member(skav::testing::member(d, "secs").as_array()[0], "t").as_string(),
                "</script><script>alert(1)</script>");
    }
  }
  EXPECT_EQ(text->find('<'), std::string::npos);
  EXPECT_NE(text->find("\\u003c/script>"), std::string::npos);
  EXPECT_DOUBLE_EQ(skav::testing::member(*doc, "avgDl").to_double(), double(total) / double(docs.size()));
  // Equal sizes, with each counted term found in the index, leave no room for a stray term there.
  const auto& df_json = skav::testing::member(*doc, "df").as_object();
  EXPECT_EQ(df_json.size(), df.size());
  for (const auto& [term, n] : df) EXPECT_EQ(df_json.at(term).as_u64(), n) << term;
  // Pages are counted, not occurrences: alpha has the word once and beta twice, which gives 2 and
  // not 3.
  EXPECT_EQ(df_json.at("fox").as_u64(), 2u);
  // Keys of every object in byte order: "dl" < "n" < "s" < "secs" < "tf".
  EXPECT_NE(text->find("{\"dl\":"), std::string::npos);
  EXPECT_NE(text->find(",\"n\":\"beta\",\"s\":\"notes/beta\",\"secs\":[{\"h\":\"\",\"l\":1,\"t\":\"Beta fox fox\"}],"
                       "\"tf\":{\"beta\":1,\"fox\":2}}"),
            std::string::npos)
      << *text;
}

// The file is removed after the vault was loaded, so the index still lists a page whose text can't
// be read. The page keeps its place and counts in the average: one word over two pages gives 0.5.
TEST(SearchIndex, AnUnreadablePageIsListedEmpty) {
  auto site = testing::load_site({{"gone.md", "words here\n"}, {"kept.md", "kept\n"}});
  std::filesystem::remove(site->dir.file("gone.md"));
  auto text = search_index_json(*site->index, site->root());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("{\"dl\":0,\"n\":\"gone\",\"s\":\"gone\",\"secs\":[],\"tf\":{}}"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"avgDl\":0.5,"), std::string::npos) << *text;
}

// The digest of each page's text, as the build identifies them.
std::function<std::string_view(std::size_t)> digests_of(const testing::LoadedSite& site,
                                                        std::vector<std::string>& store) {
  // The returned function holds a reference to store and hands out views into it. The vector must
  // therefore outlive each SearchIndexReuse that uses the function, and refilling it would leave
  // earlier views dangling.
  store.clear();
  for (const auto& f : site.index->files()) {
    // A file that can't be read gets the digest of a fixed word, so store keeps one entry per file
    // and position i still means file i.
    auto text = fs::read_file(site.root() + "/" + f.path);
    store.push_back(merkle::blake3(text ? *text : std::string("unread")).to_hex());
  }
  return [&store](std::size_t i) { return std::string_view(store[i]); };
}

using Pages = std::vector<std::pair<std::string, std::string>>;

// An index made from the previous one's documents is the index made
// afresh, whatever changed, and copies exactly the unchanged pages.
TEST(SearchIndexReuse, CopiedDocumentsGiveTheFreshIndex) {
  const Pages before = {
      {"alpha.md", "---\ntags: [x]\n---\n# Alpha\nThe quick fox and [[Beta]].\n"},
      {"notes/beta.md", "Beta fox fox <b>bold</b>\n\n## Later\nmore words here\n"},
      {"gamma.md", "gamma only words, and fox\n"},
  };
  struct Case {
    const char* name;
    Pages after;
    std::uint64_t reused;
  };
  // The text alone does not make a page reusable. A renamed page is made anew although its bytes
  // are the same, and so is a second page with the text of gamma.md, which is why that case copies
  // 3 and not 4. Adding or removing a page leaves the others reusable, even where their positions
  // move.
  const std::vector<Case> cases = {
      {"nothing", before, 3},
      {"one body", {before[0], {"notes/beta.md", "Beta fox\n\n## Later\nnew words\n"}, before[2]}, 2},
      {"a page added", {before[0], before[1], before[2], {"delta.md", "delta fox words\n"}}, 3},
      {"a page removed", {before[0], before[2]}, 2},
      {"a page renamed", {before[0], before[1], {"Gamma Ray.md", before[2].second}}, 2},
      {"every page", {{"alpha.md", "x\n"}, {"notes/beta.md", "y\n"}, {"gamma.md", ""}}, 0},
      {"the same text twice", {before[0], before[1], before[2], {"gamma2.md", before[2].second}}, 3},
  };
  for (const Case& c : cases) {
    auto first = testing::load_site(before);
    std::vector<std::string> first_digests;
    SearchIndexLayout layout;
    // The first run has no previous text, so it copies nothing and only records where each
    // document lies.
    SearchIndexReuse made{.digest_of = digests_of(*first, first_digests), .salt = "test", .layout = &layout};
    auto old_text = search_index_json(*first->index, first->root(), {}, made);
    ASSERT_TRUE(old_text) << old_text.error().report();
    EXPECT_EQ(made.reused, 0u);
    ASSERT_EQ(layout.docs.size(), before.size());

    auto second = testing::load_site(c.after);
    std::vector<std::string> second_digests;
    SearchIndexLayout next;
    SearchIndexReuse reuse{.digest_of = digests_of(*second, second_digests),
                           .salt = "test",
                           .previous_text = *old_text,
                           .previous = &layout,
                           .layout = &next};
    auto spliced = search_index_json(*second->index, second->root(), {}, reuse);
    // Made without any reuse, this is the yardstick the spliced text must match byte for byte.
    auto fresh = search_index_json(*second->index, second->root());
    ASSERT_TRUE(spliced && fresh) << c.name;
    EXPECT_EQ(*spliced, *fresh) << c.name;
    EXPECT_EQ(reuse.reused, c.reused) << c.name;
    // Where it says it holds the previous text's bytes, it does: in order,
    // apart, each copied document inside one.
    std::uint64_t past = 0;
    // A run starts at offset "at" in the new text and "was" in the previous one. Since past holds
    // the end of the run before, runs that overlap or come out of order fail here.
    for (const SameBytes& r : reuse.copied) {
      EXPECT_GE(r.at, past) << c.name;
      ASSERT_LE(r.at + r.length, spliced->size()) << c.name;
      EXPECT_EQ(spliced->substr(r.at, r.length), old_text->substr(r.was, r.length)) << c.name;
      past = r.at + r.length;
    }
    if (c.reused == 0) {
      EXPECT_TRUE(reuse.copied.empty()) << c.name;
    }
    if (std::string_view(c.name) == "nothing") {
      // The run starts at the first document because "avgDl" and "df" stand before "docs" and are
      // not reported as copied, even when they come out the same. It takes in the commas between
      // documents and the closing brackets too.
      EXPECT_EQ(reuse.copied, (std::vector<SameBytes>{{.at = layout.docs[0].offset,
                                                       .was = layout.docs[0].offset,
                                                       .length = spliced->size() - layout.docs[0].offset}}))
          << "one run from the first document to the end";
    }
    // The layout it leaves points at each document of its own text.
    ASSERT_EQ(next.docs.size(), c.after.size()) << c.name;
    // Each offset and length must cut out exactly one JSON object, and the recorded dl must be
    // that document's own, since a later run relies on this layout.
    for (const auto& d : next.docs) {
      auto doc = json::from_text<json::Value>(std::string_view(*spliced).substr(d.offset, d.length));
      ASSERT_TRUE(doc && doc->is_object()) << c.name;
      EXPECT_EQ(skav::testing::member(*doc, "dl").as_u64(), d.dl) << c.name;
    }
  }
}

// A previous text that is not what its layout says is never copied from;
// keys made by another program copy nothing.
TEST(SearchIndexReuse, AMismatchedPreviousIndexIsNotUsed) {
  const Pages pages = {{"alpha.md", "alpha fox\n"}, {"beta.md", "beta fox\n"}};
  auto site = testing::load_site(pages);
  std::vector<std::string> digests;
  SearchIndexLayout layout;
  SearchIndexReuse made{.digest_of = digests_of(*site, digests), .salt = "one", .layout = &layout};
  auto text = search_index_json(*site->index, site->root(), {}, made);
  ASSERT_TRUE(text);
  const auto fresh = search_index_json(*site->index, site->root());
  ASSERT_TRUE(fresh);

  struct Case {
    const char* name;
    std::string previous;
    std::string salt;
  };
  // In the first two cases the salt matches but the layout's offsets no longer fit the text: they
  // point one byte early, or past the end. In the last one text and layout agree and only the salt
  // differs.
  const std::vector<Case> cases = {
      {"shifted by a byte", " " + *text, "one"},
      {"cut short", text->substr(0, text->size() / 2), "one"},
      {"another program", *text, "two"},
  };
  for (const Case& c : cases) {
    SearchIndexReuse reuse{
        .digest_of = made.digest_of, .salt = c.salt, .previous_text = c.previous, .previous = &layout};
    auto again = search_index_json(*site->index, site->root(), {}, reuse);
    ASSERT_TRUE(again) << c.name;
    // Whatever previous text it was given, the result must equal the index made without one.
    EXPECT_EQ(*again, *fresh) << c.name;
  }
}

TEST(SearchIndex, AnEmptyVaultAndTheWrittenFile) {
  auto site = testing::load_site({});
  testing::TempDir out_dir;
  auto out = OutputDir::open(out_dir.file("site"));
  ASSERT_TRUE(out);
  auto text = write_search_index(*site->index, site->root(), *out);
  ASSERT_TRUE(text) << text.error().report();
  // With no pages there is nothing to divide by, and the average is written as 0.0.
  EXPECT_EQ(*text, R"({"avgDl":0.0,"df":{},"docs":[]})");
  EXPECT_EQ(out_dir.read("site/search-index.json"), *text);
}

// The shards hold, for each term, the pages that hold it with their counts
// (each page after the first as its distance from the one before), in the
// shard of the term's FNV-1a hash; the table holds every page's name, slug
// and length, and the extension of a source copy that is no ".md".
TEST(SearchShards, EveryTermInTheShardOfItsHash) {
  auto site = testing::load_site({
      {"alpha.md", "# Alpha\nThe fox and the `code` fox.\n"},
      {"notes/beta.md", "Beta fox\n"},
      {"story.fountain", "INT. HOUSE - DAY\n\nA fox.\n"},
  });
  testing::TempDir out_dir;
  auto out = OutputDir::open(out_dir.file("site"));
  ASSERT_TRUE(out);
  auto report = write_search_shards(*site->index, site->root(), *out);
  ASSERT_TRUE(report) << report.error().report();
  auto meta = json::from_text<json::Value>(out_dir.read("site/_search/meta.json"));
  ASSERT_TRUE(meta) << meta.error().display();
  const std::uint64_t shards = skav::testing::member(*meta, "shards").as_u64();
  EXPECT_EQ(shards, report->shards);
  const auto& docs = skav::testing::member(*meta, "docs").as_array();
  ASSERT_EQ(docs.size(), site->index->files().size());
  std::size_t position = 0;
  std::map<std::string, std::uint64_t> counts;
  // A row of the table is an array of name, slug and length. Only the .fountain page has a fourth
  // item, its extension, so the length of the row tells the two kinds apart.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto& d = docs[i].as_array();
    if (d[1].as_string() == "story") {
      ASSERT_EQ(d.size(), 4u);
      EXPECT_EQ(d[3].as_string(), "fountain");
    } else {
      EXPECT_EQ(d.size(), 3u);
    }
  }
  // A reader finds a term's file in the same way: the hash modulo the number of shards given in
  // meta.json.
  auto shard = json::from_text<json::Value>(
      out_dir.read("site/_search/" + std::to_string(search_term_hash("fox") % shards) + ".json"));
  ASSERT_TRUE(shard) << shard.error().display();
  const auto& list = skav::testing::member(*shard, "fox").as_array();
  // The list is flat, with a position and a count in turn. The first position is absolute and each
  // later one is added to the last. If alpha, beta and story stood at 0, 1 and 2, the list would
  // read 0, 2, 1, 1, 1, 1.
  for (std::size_t j = 0; j + 1 < list.size(); j += 2) {
    position = j == 0 ? list[0].as_u64() : position + list[j].as_u64();
    counts[docs[position].as_array()[0].as_string()] = list[j + 1].as_u64();
  }
  EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"alpha", 2}, {"beta", 1}, {"story", 1}}));
  EXPECT_EQ(shard->find("code"), nullptr) << "inline code is no prose";
  // These two values pin the 32-bit variant: an empty term leaves the starting value untouched,
  // and "a" is one round of it. A script that looks up shards has to compute the same numbers.
  EXPECT_EQ(search_term_hash(""), 2166136261u);
  EXPECT_EQ(search_term_hash("a"), 0xe40c292cu);
}

// A vault of more pages than are made at once: the file written as the
// documents are made is the text made whole, an index made from it copies
// across those batches, and every term's pages are in its shard.
TEST(SearchShards, AVaultOfManyPagesKeepsEveryTermInItsShard) {
  // Page i holds 60 of 500 words, each 1 to 3 times, and "common" once:
  // enough postings for several shards.
  Pages pages;
  std::map<std::string, std::map<std::string, std::uint64_t>> want;  // term -> page -> count
  // The zero-padded names sort in the order of their numbers. The 60 words of a page are distinct
  // because j stays below 500: page 0 has w0 to w59, and page 71 starts at w497 and wraps round to
  // w56. So each assignment to want sets a new entry.
  for (int i = 0; i < 1100; ++i) {
    std::string name = fmt::format("p{:04}", i), text = "common\n\n";
    want["common"][name] = 1;
    for (int j = 0; j < 60; ++j) {
      const std::string word = fmt::format("w{}", (i * 7 + j) % 500);
      for (int c = 0; c <= j % 3; ++c) text += word + " ";
      text += "\n";
      want[word][name] = j % 3 + 1;
    }
    pages.emplace_back(name + ".md", text);
  }
  auto site = testing::load_site(pages);
  testing::TempDir out_dir;
  auto out = OutputDir::open(out_dir.file("site"));
  ASSERT_TRUE(out);
  auto text = write_search_index(*site->index, site->root(), *out);
  ASSERT_TRUE(text) << text.error().report();
  EXPECT_GT(text->size(), 1u << 20);  // more than the documents go out in at once
  // Large values are compared inside EXPECT_TRUE, as EXPECT_EQ would print both texts in full on a
  // failure.
  EXPECT_TRUE(out_dir.read("site/search-index.json") == *text);

  auto report = write_search_shards(*site->index, site->root(), *out);
  ASSERT_TRUE(report) << report.error().report();
  // With several shards, a term put in the wrong one shows up in the modulo check below.
  ASSERT_GT(report->shards, 4u);
  auto meta = json::from_text<json::Value>(out_dir.read("site/_search/meta.json"));
  ASSERT_TRUE(meta);
  const auto& docs = skav::testing::member(*meta, "docs").as_array();
  ASSERT_EQ(docs.size(), pages.size());
  std::map<std::string, std::map<std::string, std::uint64_t>> got;
  std::uint64_t terms = 0;
  for (std::uint64_t k = 0; k < report->shards; ++k) {
    auto shard = json::from_text<json::Value>(out_dir.read(fmt::format("site/_search/{}.json", k)));
    ASSERT_TRUE(shard && shard->is_object()) << k;
    std::string last;
    for (const auto& [term, list] : shard->as_object()) {
      ++terms;
      EXPECT_EQ(search_term_hash(term) % report->shards, k) << term;
      std::uint64_t position = 0;
      const auto& numbers = list.as_array();
      for (std::size_t j = 0; j + 1 < numbers.size(); j += 2) {
        position = j == 0 ? numbers[0].as_u64() : position + numbers[j].as_u64();
        // The position is a running sum, so it is checked before it is used to look up the page's
        // name.
        ASSERT_LT(position, docs.size()) << term;
        got[std::string(term)][docs[position].as_array()[0].as_string()] = numbers[j + 1].as_u64();
      }
    }
  }
  // The terms counted over all shards must add up to the reported number.
  EXPECT_EQ(terms, report->terms);
  // Equal maps mean that no term, page or count was lost, added or changed on its way through the
  // shards.
  EXPECT_TRUE(got == want);

  // The same vault with a page gone near the start and one changed past
  // the first batch: the copied documents give the index made afresh.
  std::vector<std::string> digests;
  SearchIndexLayout layout;
  SearchIndexReuse made{.digest_of = digests_of(*site, digests), .salt = "test", .layout = &layout};
  auto before = search_index_json(*site->index, site->root(), {}, made);
  ASSERT_TRUE(before);
  Pages after = pages;
  // Erasing the fourth page moves every later one down by one place, so copying must not depend on
  // positions. Index 1050 then holds p1051, the page whose text changes.
  after.erase(after.begin() + 3);
  after[1050].second = "changed words\n";
  auto next = testing::load_site(after);
  std::vector<std::string> next_digests;
  SearchIndexReuse reuse{
      .digest_of = digests_of(*next, next_digests), .salt = "test", .previous_text = *before, .previous = &layout};
  auto spliced = search_index_json(*next->index, next->root(), {}, reuse);
  auto fresh = search_index_json(*next->index, next->root());
  ASSERT_TRUE(spliced && fresh);
  EXPECT_TRUE(*spliced == *fresh);
  // Of the 1099 pages left, only the changed one is made anew, so 1098 are copied.
  EXPECT_EQ(reuse.reused, after.size() - 1);
  for (const SameBytes& r : reuse.copied) {
    ASSERT_LE(r.at + r.length, spliced->size());
    EXPECT_TRUE(spliced->substr(r.at, r.length) == before->substr(r.was, r.length));
  }
}

}  // namespace
}  // namespace skav::site
