// reason provenance: conclusions with their sources, freshness against the
// theory cache, source pages and the links between them, git state.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/fixtures/reason/reason_fixture.hpp"
#include "main/commands/reason_provenance.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

// Checks what is reported about the origin of a conclusion: the page and line of each source,
// whether that source still matches the state the theory was built from, how the source pages
// link, and the git commit. Most tests copy one linked vault with copy_linked() and run the binary
// in table or JSON form. Staleness there depends on order: one run stores the theory, a page is
// edited, and later runs compare against the stored state. The last test calls
// proof_source_grounding() directly with hand-made pages and cache records, to reach states that
// are awkward to produce through a vault.
void copy_linked(const Vault& v) {
  std::filesystem::copy(std::string(SKAV_SOURCE_DIR) + "/tests/commands/fixtures/reason_explain/linked", v.root(),
                        std::filesystem::copy_options::recursive);
}

// A missing key (null pointer) and a value of another type both become an empty string, so the
// caller's size or empty check fails instead of the test crashing.
std::string text_or_empty(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

TEST(ReasonProvenance, TableOfSourcesAndCrossReferences) {
  Vault v;
  copy_linked(v);
  // The argument is trimmed (a no-break space counts as white space).
  auto json = v.json({"reason", "provenance", " flies\xc2\xa0"});
  ASSERT_EQ(json.status, 0) << json.err;
  const json::Value r = parse_json(json.out);
  // The root hash and build time are not known in advance, so they are taken from the JSON run and
  // spliced into the expected table. That works because the table run reports the same stored
  // build.
  const std::string hash = text_or_empty(r.find("vault_root_hash"));
  const std::string built = text_or_empty(r.find("theory_built_at"));
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_FALSE(built.empty());

  auto table = v.table({"reason", "provenance", "flies"});
  EXPECT_EQ(table.status, 0) << table.err;
  // A conclusion without sources, here -D flies, still prints its heading. Two links from Facts to
  // Rules on different lines are listed one by one, not merged.
  EXPECT_EQ(table.out,
            "Provenance for 'flies':\n\n"
            "  Vault root hash: " +
                hash +
                "\n"
                "  Theory built at: " +
                built +
                "\n\n"
                "  +d flies\n"
                "  Proof sources:\n"
                "    [[Rules]]:6 \u2014 defeasible_rule (r1) [fresh]\n"
                "    [[Facts]]:7 \u2014 fact [fresh]\n\n"
                "  -D flies\n"
                "  Proof sources:\n\n"
                "  Link-graph cross-references between source pages:\n"
                "    [[Facts]] \u2192 [[Rules]] (line 3)\n"
                "    [[Facts]] \u2192 [[Rules]] (line 4)\n"
                "    [[Rules]] \u2192 [[Facts]] (line 3)\n");

  EXPECT_EQ(member(r, "literal").as_string(), "flies");
  // Outside a git repository the two git keys are present with null, while snapshot is left out
  // altogether.
  EXPECT_TRUE(member(r, "git_commit").is_null());
  EXPECT_TRUE(member(r, "git_dirty").is_null());
  EXPECT_EQ(r.find("snapshot"), nullptr);
  ASSERT_EQ(member(r, "source_pages").as_array().size(), 2u);
  // Rules precedes Facts, as in the proof sources above, so the pages are not in alphabetical
  // order.
  EXPECT_EQ(member(r, "source_pages").as_array()[0].as_string(), "Rules");
  const auto& refs = member(r, "cross_references").as_array();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(member(refs[0], "direction").as_string(), "forward_link");
  // The grounding object: "type" always, "fresh" always (here true), the
  // heading of the block's section, no refs and no warning.
  EXPECT_NE(json.out.find("\"grounding\": {\n            \"type\": \"section\",\n"
                          "            \"section_heading\": \"Rules\",\n            \"fresh\": true\n          }"),
            std::string::npos)
      << json.out;

  // The rule behind sings names its own source, so its grounding carries source_refs and has no
  // section_heading. It also covers the table line for pages without links.
  auto sings = parse_json(v.json({"reason", "provenance", "sings"}).out);
  const json::Value& g =
      member(member(member(sings, "conclusions").as_array()[0], "proof_sources").as_array()[0], "grounding");
  EXPECT_EQ(member(g, "type").as_string(), "explicit");
  EXPECT_EQ(member(g, "source_refs").as_array()[0].as_string(), "[[Facts]]");
  EXPECT_EQ(g.find("section_heading"), nullptr);
  EXPECT_TRUE(member(g, "fresh").as_bool());
  EXPECT_TRUE(member(sings, "cross_references").as_array().empty());
  EXPECT_NE(v.table({"reason", "provenance", "sings"}).out.find("  No link-graph connections between source pages.\n"),
            std::string::npos);
}

// Prose edited after the theory was built, with rule blocks unchanged: the
// cached build is reused and the source is stale, also under --no-cache
// (which reads the cache for freshness but never writes it). Rebuilding
// the theory records the new prose.
TEST(ReasonProvenance, StaleSectionProse) {
  Vault v;
  copy_linked(v);
  // Stores the theory together with the state of the prose before the edit. Without this run the
  // edited page would be the first state seen and would count as fresh.
  ASSERT_EQ(v.table({"reason", "provenance", "flies"}).status, 0);
  v.write("Rules.md", v.read("Rules.md").replace(v.read("Rules.md").find("Why birds"), 9, "Why most birds"));
  const std::string stale =
      "    [[Rules]]:6 \u2014 defeasible_rule (r1) [STALE]\n"
      "      Warning: Section prose changed since theory was built\n"
      "    [[Facts]]:7 \u2014 fact [fresh]\n";
  // The plain run comes first, so the second also shows that reusing the cached build did not
  // record the new prose; had it done so, r1 would be fresh by then.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"reason", "provenance", "flies"}, {"--no-cache", "reason", "provenance", "flies"}}) {
    auto run = v.table(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(stale), std::string::npos) << run.out;
  }
  // The explicitly grounded block in the untouched section stays fresh.
  EXPECT_NE(v.table({"reason", "provenance", "sings"}).out.find("(r2) [fresh]\n"), std::string::npos);

  // A new rule block means the cached build no longer fits, so the theory is built again and r1
  // turns fresh although the prose still has the edited wording.
  v.write("Rules.md", v.read("Rules.md") + "\n```tvl\n(given extra)\n```\n");
  EXPECT_NE(v.table({"reason", "provenance", "flies"}).out.find("(r1) [fresh]\n"), std::string::npos);
}

TEST(ReasonProvenance, GitState) {
  if (std::system("command -v git >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  Vault v;
  copy_linked(v);
  // The identity is passed on the command line so that commits work on a machine with no git user
  // configured. The quotes keep a root path with spaces in one piece for the shell.
  const std::string git = "git -C '" + v.root() + "' -c user.name=t -c user.email=t@example.org ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm init").c_str()), 0);
  // The commit is read before the run writes .skav/, which then shows as a
  // change unless ignored.
  v.write(".gitignore", ".skav/\n");
  // The ignore file is committed too, or it would itself be an uncommitted change when the tree is
  // expected to be unchanged.
  ASSERT_EQ(std::system((git + "add .gitignore && " + git + "commit -qm ignore").c_str()), 0);
  auto r = parse_json(v.json({"reason", "provenance", "flies"}).out);
  // Forty hex digits make a full SHA-1 commit id, not an abbreviated one.
  EXPECT_EQ(text_or_empty(r.find("git_commit")).size(), 40u);
  ASSERT_NE(r.find("git_dirty"), nullptr);
  EXPECT_FALSE(member(r, "git_dirty").as_bool());
  // Changing a tracked file is enough to turn git_dirty to true; no new commit is made.
  v.write("Facts.md", v.read("Facts.md") + "more\n");
  r = parse_json(v.json({"reason", "provenance", "flies"}).out);
  EXPECT_TRUE(member(r, "git_dirty").as_bool());
  // Table mode shows neither.
  EXPECT_EQ(v.table({"reason", "provenance", "flies"}).out.find("git"), std::string::npos);
}

TEST(ReasonProvenance, Refusals) {
  Vault v;
  copy_linked(v);
  // The message quotes the trimmed literal, so "  nope " is reported as 'nope'.
  auto table = v.table({"reason", "provenance", "  nope "});
  EXPECT_EQ(table.status, 1);
  EXPECT_EQ(table.out, "");
  EXPECT_EQ(table.err, "Literal 'nope' not found in conclusions. Use `skav reason status` to see all conclusions.\n");
  auto json = v.json({"reason", "provenance", "nope"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err,
            "{\n  \"error\": \"Literal 'nope' not found in conclusions. Use `skav reason status` to see all "
            "conclusions.\",\n  \"code\": 1\n}\n");

  Vault empty;
  empty.write("A.md", "# A\n");
  // The lack of rule blocks is reported before the literal is looked up, so x is not called
  // unknown. The table message ends with a full stop and the JSON one does not.
  EXPECT_EQ(empty.table({"reason", "provenance", "x"}).err, "No TVL blocks found in vault.\n");
  auto e = empty.json({"reason", "provenance", "x"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "{\n  \"error\": \"No TVL blocks found in vault\",\n  \"code\": 1\n}\n");
}

// --- freshness of one source ------------------------------------------------------

types::Hash32 hash_of(std::uint8_t b) {
  // Equal arguments give equal hashes and different ones differ, which is what the cases need: 1
  // stands for unchanged prose and 2 for changed prose.
  types::Hash32 h;
  h.bytes.fill(b);
  return h;
}

TEST(ProofSourceGrounding, Cases) {
  // One page with a rule block on lines 5-8 in section 0.
  types::ParsedFile page;
  page.path = "notes/a.md";
  page.tvl_blocks = {{"notes/a.md", "a", 5, 8, "(given x)"}};
  types::FileMerkle merkle;
  types::Section section;
  section.grounding_hash = hash_of(1);
  merkle.sections = {section};
  types::TvlLeafCached leaf;
  // Has to equal the start line of the block, as that is how the leaf, and through it the section,
  // is found for a block.
  leaf.start_line = 5;
  merkle.tvl_leaves = {leaf};
  page.file_merkle = merkle;

  types::TvlBlockCache record;
  record.section_heading = "Intro";
  record.section_grounding_hash = hash_of(1);
  types::TheoryCache cache;
  cache.tvl_blocks["notes/a.md:5"] = record;

  // Applies the change to copies of the record and the page, so one case cannot affect the next.
  const auto with = [&](auto change) {
    types::TheoryCache c = cache;
    types::ParsedFile p = page;
    change(c.tvl_blocks["notes/a.md:5"], p);
    return std::pair{std::optional<types::TheoryCache>(c), std::vector<types::ParsedFile>{p}};
  };
  const auto same = [](types::TvlBlockCache&, types::ParsedFile&) {};
  // The three expected values differ in what is known: plain has neither heading nor freshness,
  // fresh has both, and unknown has the recorded heading but cannot tell whether the prose
  // changed.
  const main::GroundingStatus plain{};
  const main::GroundingStatus fresh{"section", "Intro", std::nullopt, true, std::nullopt};
  const main::GroundingStatus unknown{"section", "Intro", std::nullopt, std::nullopt, std::nullopt};

  struct Case {
    const char* name;
    std::string path;
    std::uint32_t line;
    std::pair<std::optional<types::TheoryCache>, std::vector<types::ParsedFile>> state;
    main::GroundingStatus expected;
  };
  const std::vector<Case> cases = {
      {"fresh", "notes//a.md", 6, with(same), fresh},
      {"file not scanned", "notes/b.md", 6, with(same), plain},
      {"line outside blocks", "notes/a.md", 9, with(same), plain},
      {"no cache", "notes/a.md", 6, {std::nullopt, {page}}, plain},
      {"no record", "notes/a.md", 6, {types::TheoryCache{}, {page}}, plain},
      {"stale section",
       "notes/a.md",
       5,
       with([](auto& rec, auto&) { rec.section_grounding_hash = hash_of(2); }),
       {"section", "Intro", std::nullopt, false, "Section prose changed since theory was built"}},
      {"stale explicit",
       "notes/a.md",
       8,
       with([](auto& rec, auto&) {
         // Explicit grounding is judged by the same section hash, but with its own warning and no
         // heading. The references of r1 and r2 are joined in order into one list.
         rec.section_grounding_hash = hash_of(2);
         rec.explicit_groundings = {{"r1", {"[[A]]"}, {}}, {"r2", {"[[B]]", "[[C]]"}, {}}};
       }),
       {"explicit", std::nullopt, std::vector<std::string>{"[[A]]", "[[B]]", "[[C]]"}, false,
        "Source content changed since theory was built"}},
      {"explicit without refs",
       "notes/a.md",
       6,
       with([](auto& rec, auto&) {
         // An entry without references still makes the grounding explicit, and the list is then
         // absent, not empty.
         rec.explicit_groundings = {{"r1", {}, {}}};
       }),
       {"explicit", std::nullopt, std::nullopt, true, std::nullopt}},
      {"no recorded hash", "notes/a.md", 6, with([](auto& rec, auto&) { rec.section_grounding_hash = {}; }), unknown},
      {"no merkle data", "notes/a.md", 6, with([](auto&, auto& p) { p.file_merkle.reset(); }), unknown},
      {"no leaf at the block", "notes/a.md", 6,
       with([](auto&, auto& p) { p.file_merkle->tvl_leaves[0].start_line = 4; }), unknown},
      {"section index out of range", "notes/a.md", 6,
       with([](auto&, auto& p) { p.file_merkle->tvl_leaves[0].section_index = 1; }), unknown},
  };
  for (const Case& c : cases) {
    reason::ProofSource source;
    source.path = c.path;
    source.line = c.line;
    // The state pair holds the cache first and the pages second, while the function takes the
    // pages first.
    EXPECT_EQ(main::proof_source_grounding(source, c.state.second, c.state.first), c.expected) << c.name;
  }
  // Unknown freshness is written as null, whereas the other unset fields are omitted.
  EXPECT_EQ(*json::to_compact(plain), R"({"type":"section","fresh":null})");
}

}  // namespace
}  // namespace skav::testing
