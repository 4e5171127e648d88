/*
 * Checks how an access question is answered from a policy file, the TVL blocks of pages and the
 * user's profile. The decision tests write a small policy into a temporary vault, ask through the
 * fixture's context and compare the answer, its basis or its error. Others call the text helpers
 * directly: escaping, matching of conclusions and facts from time windows. The last ones cover the
 * modes that say whether titles show.
 */
#include "acl/acl.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "acl_fixture.hpp"

namespace skav::acl {
namespace {

using testing::AclVault;
using testing::page_block;

// One question put to a fresh vault, and the answer expected. now is compared with the bounds of
// time windows; rows without a window use 1.
struct Case {
  const char* name;
  const char* policy;  // nullptr: no policy file
  std::vector<types::TvlBlock> blocks;
  const char* user;
  const char* page;  // as the request names it; made canonical
  Permission permission;
  std::int64_t now;
  bool is_agent;
  bool allowed;
};

constexpr const char* kScoped =
    "(given (role \"rita\" reader))\n(given (scope \"rita\" \"notes/**\"))\n"
    "(given (role \"ed\" editor))\n(given (scope \"ed\" \"notes/**\"))\n"
    "(given (role \"adam\" admin))\n";
// Reading is open by default, so the denial is ranked above r-default-read. It names one user and
// one page: bob on home and alice on finance still read.
constexpr const char* kDenyFinance =
    "(normally deny-fin (authenticated \"bob\") (not (can-read \"bob\" \"finance\")))\n"
    "(prefer deny-fin r-default-read)\n";
// bob has no role line, so the fixture makes him a reader and the maint rule is his one way to
// edit. Both bounds belong to the window: 100 and 200 allow, 99 and 201 refuse.
constexpr const char* kWindow =
    "(given (during (maintenance) 100 200))\n"
    "(normally maint (active maintenance) (can-edit \"bob\" \"home\"))\n";
// The example vault's Budget page: readers are kept out, whoever they are.
constexpr const char* kReadersOut =
    "(normally budget-staff-only (role ?u reader) (not (can-read ?u \"budget\")))\n"
    "(prefer budget-staff-only r-default-read)\n(prefer budget-staff-only r-scoped-read)\n";
// Lets ed edit any page, so a refused edit in a row that uses it comes from the page block, and a
// page such as ?x or -1 is tested for its spelling alone.
constexpr const char* kEveryPage = "(given (role \"ed\" editor))\n(given (scope \"ed\" \"**\"))\n";

const Permission R = Permission::read, E = Permission::edit;

TEST(CheckPermission, EdgeCases) {
  // The two booleans that end a row are is_agent and allowed: E, 1, true, false is an edit asked
  // by an agent and refused. With no policy alice counts as a reader, so kReadersOut, whose ?u
  // stands for any user, keeps her from Budget. olga is a reader by the same reckoning but gets in
  // as the owner. A block stands or falls as a whole: one line about another page also drops the
  // line about its own.
  const std::vector<Case> cases = {
      {"no policy: a user reads", nullptr, {}, "alice", "home", R, 1, false, true},
      {"no policy: a user does not edit", nullptr, {}, "alice", "home", E, 1, false, false},
      {"no policy: the owner edits", nullptr, {}, "olga", "home", E, 1, false, true},
      {"no profile: still reads", nullptr, {}, "nobody", "home", R, 1, false, true},
      {"blank policy is none", " \n\t\n", {}, "alice", "home", E, 1, false, false},
      {"reader in scope reads", kScoped, {}, "rita", "notes/a", R, 1, false, true},
      {"reader in scope does not edit", kScoped, {}, "rita", "notes/a", E, 1, false, false},
      {"editor in scope edits", kScoped, {}, "ed", "notes/a", E, 1, false, true},
      {"editor out of scope does not edit", kScoped, {}, "ed", "home", E, 1, false, false},
      {"admin edits", kScoped, {}, "adam", "home", E, 1, false, true},
      {"admin agent edits a page", kScoped, {}, "adam", "home", E, 1, true, true},
      {"admin agent never edits access", kScoped, {}, "adam", "access", E, 1, true, false},
      {"admin edits access when signed in", kScoped, {}, "adam", "access", E, 1, false, true},
      {"owner agent edits access", nullptr, {}, "olga", "access", E, 1, true, true},
      {"prohibited edit",
       kEveryPage,
       {page_block("home.md", "home", "(given (forbidden (edit \"ed\" \"home\")))\n")},
       "ed",
       "home",
       E,
       1,
       false,
       false},
      {"prohibition of another permission",
       kEveryPage,
       {page_block("home.md", "home", "(given (forbidden (read \"ed\" \"home\")))\n")},
       "ed",
       "home",
       E,
       1,
       false,
       true},
      {"preferred deny rule denies", kDenyFinance, {}, "bob", "finance", R, 1, false, false},
      {"deny rule keeps other pages", kDenyFinance, {}, "bob", "home", R, 1, false, true},
      {"deny rule keeps other users", kDenyFinance, {}, "alice", "finance", R, 1, false, true},
      {"Finance is finance", kDenyFinance, {}, "bob", "Finance", R, 1, false, false},
      {"Finance.md is finance", kDenyFinance, {}, "bob", "Finance.md", R, 1, false, false},
      {"window: before", kWindow, {}, "bob", "home", E, 99, false, false},
      {"window: meets", kWindow, {}, "bob", "home", E, 100, false, true},
      {"window: within", kWindow, {}, "bob", "home", E, 150, false, true},
      {"window: finishes", kWindow, {}, "bob", "home", E, 200, false, true},
      {"window: after", kWindow, {}, "bob", "home", E, 201, false, false},
      {"owner fact in the policy gives nothing", "(given (owner \"bob\"))\n", {}, "bob", "home", E, 1, false, false},
      {"owner fact in a page block gives nothing",
       nullptr,
       {page_block("home.md", "home", "(given (owner \"bob\"))\n")},
       "bob",
       "home",
       E,
       1,
       false,
       false},
      {"admin fact in a page block gives nothing",
       nullptr,
       {page_block("home.md", "home", "(given (admin \"bob\"))\n(given (note x))\n")},
       "bob",
       "home",
       E,
       1,
       false,
       false},
      {"page rule about its own slug",
       nullptr,
       {page_block("Home.md", "Home", "(given (can-edit \"bob\" \"home\"))\n")},
       "bob",
       "Home",
       E,
       1,
       false,
       true},
      {"page block naming another page is dropped whole",
       nullptr,
       {page_block("Notes.md", "Notes", "(given (can-edit \"bob\" \"home\"))\n(given (can-edit \"bob\" \"notes\"))\n")},
       "bob",
       "Notes",
       E,
       1,
       false,
       false},
      {"page 007 reads", nullptr, {}, "bob", "007", R, 1, false, true},
      {"page ?x reads", nullptr, {}, "bob", "?x", R, 1, false, true},
      {"page _ reads", nullptr, {}, "bob", "_", R, 1, false, true},
      {"page 007 in an editor's scope", kEveryPage, {}, "ed", "007", E, 1, false, true},
      {"page ?x in an editor's scope", kEveryPage, {}, "ed", "?x", E, 1, false, true},
      {"page -1 in an editor's scope", kEveryPage, {}, "ed", "-1", E, 1, false, true},
      {"direct grant for page 007", "(given (can-edit \"bob\" \"007\"))\n", {}, "bob", "007", E, 1, false, true},
      {"direct grant for 007 is not one for 7",
       "(given (can-edit \"bob\" \"007\"))\n",
       {},
       "bob",
       "7",
       E,
       1,
       false,
       false},
      {"a one-character scope glob",
       "(given (role \"ed\" editor))\n(given (scope \"ed\" \"?\"))\n",
       {},
       "ed",
       "x",
       E,
       1,
       false,
       true},
      {"a numeric page in a page rule",
       nullptr,
       {page_block("007.md", "007", "(given (can-edit \"bob\" \"007\"))\n")},
       "bob",
       "007",
       E,
       1,
       false,
       true},
      {"user 007 reads", nullptr, {}, "007", "home", R, 1, false, true},
      {"a page rule over a variable keeps readers out",
       nullptr,
       {page_block("Budget.md", "Budget", kReadersOut)},
       "alice",
       "Budget",
       R,
       1,
       false,
       false},
      {"a page rule over a variable keeps a scoped reader out",
       kScoped,
       {page_block("Budget.md", "Budget", kReadersOut)},
       "rita",
       "Budget",
       R,
       1,
       false,
       false},
      {"a page rule over readers lets an editor read",
       kEveryPage,
       {page_block("Budget.md", "Budget", kReadersOut)},
       "ed",
       "Budget",
       R,
       1,
       false,
       true},
      {"a page rule over readers lets the owner read",
       nullptr,
       {page_block("Budget.md", "Budget", kReadersOut)},
       "olga",
       "Budget",
       R,
       1,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AclVault v;
    // The table also asks for nobody, who gets no profile here: the lookup then gives an empty
    // optional, not an error, and the default read still applies.
    v.add_user("alice");
    v.add_user("bob");
    v.add_user("rita");
    v.add_user("ed");
    v.add_user("adam");
    v.add_user("007");
    v.add_user("olga", true);
    if (c.policy) v.write_policy(c.policy);
    // Rules name pages in canonical form, so Finance.md has to become finance before the deny rule
    // for finance can match it.
    std::string page = canonical_page(c.page);
    AclQuery q{c.user, page, c.now, c.permission, c.is_agent};
    ::testing::internal::CaptureStderr();
    auto d = check_permission(v.context(), q, c.blocks, {"home", "notes/a", "finance", page});
    // The capture has to end before the ASSERT, which leaves the test on failure: gtest allows one
    // stderr capture at a time. The text is shown only if the expectation on allowed fails.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d) << d.error().report();
    EXPECT_EQ(d->allowed, c.allowed) << err;
  }
}

TEST(CheckPermission, AnOwnerFactIsStrippedWithItsWarning) {
  AclVault v;
  v.add_user("bob");
  v.write_policy("; policy\n  (given (owner \"bob\"))\n(given (role \"bob\" reader))\n");
  ::testing::internal::CaptureStderr();
  auto d = check_permission(v.context(), AclQuery{"bob", "home", 1, Permission::edit, false}, {}, {});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->allowed);
  EXPECT_EQ(err,
            "warning: stripped owner fact from .skav/collab/access.tvl line 2: (given (owner \"bob\")) (owner is set "
            "via profile.json only)\n");

  // Stripping changes the block in place. The CRLF after the first fact comes back as a plain
  // newline, and the owner line goes together with its newline.
  types::TvlBlock b = page_block("a.md", "a", "(given (x))\r\n(given (owner \"bob\"))\n");
  ::testing::internal::CaptureStderr();
  strip_owner_facts(b);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(b.content, "(given (x))\n");
}

TEST(CheckPermission, DecisionCarriesTheDecidingConclusion) {
  AclVault v;
  v.add_user("rita");
  v.write_policy(kScoped);
  // The policy states rita's role and scope as mere facts. The rule that turns them into a grant
  // comes from the defaults, so the basis is defeasible and the first proof step names
  // <acl-defaults>.
  auto allowed = check_permission(v.context(), AclQuery{"rita", "notes/a", 1, Permission::read, false}, {}, {});
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->allowed);
  EXPECT_EQ(allowed->basis, ConclusionType::DefeasiblyProvable);
  ASSERT_FALSE(allowed->proof.empty());
  EXPECT_EQ(allowed->proof[0].page, "<acl-defaults>");

  // A reader asking to edit: the first negative conclusion about the literal.
  auto denied = check_permission(v.context(), AclQuery{"rita", "home", 1, Permission::edit, false}, {}, {});
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->allowed);
  EXPECT_TRUE(denied->basis == ConclusionType::DefeasiblyNotProvable ||
              denied->basis == ConclusionType::DefinitelyNotProvable);
}

TEST(CheckPermission, FailuresAreErrors) {
  AclVault v;
  // A policy "file" that cannot be read.
  fs::create_dirs(v.policy());
  // The path exists but is a directory, so the read fails instead of finding no file; a missing
  // file would mean no policy and let bob read.
  auto d = check_permission(v.context(), AclQuery{"bob", "home", 1, Permission::read, false}, {}, {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "failed to read " + v.policy());

  // A second vault, because v has a directory at its policy path and could fail there instead. The
  // lookup's error has to come back unchanged, not be taken for a user without a profile, who may
  // still read home.
  AclVault w;
  AclContext ctx = w.context();
  ctx.profiles = [](std::string_view) -> Result<std::optional<AclProfile>> { return fail("profile is damaged"); };
  auto p = check_permission(ctx, AclQuery{"bob", "home", 1, Permission::read, false}, {}, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "profile is damaged");
}

TEST(Escaping, ValuesReadBackAsTheSameSymbol) {
  struct Row {
    const char* value;
    const char* escaped;
    const char* symbol;
  };
  // A value that would read as a number, a variable or the lone _ gets a leading parenthesis, so
  // it stays a symbol and 007 stays apart from 7. Parentheses in the value itself are dropped:
  // (007) gives the same result as 007. Line breaks are dropped as well. Values such as a_b or
  // -notes are plain symbols already and stay as they are.
  for (const Row& r : std::vector<Row>{
           {"bob", "bob", "bob"},
           {"007", "(007", "(007"},
           {"7", "(7", "(7"},
           {"-3", "(-3", "(-3"},
           {"1.5", "(1.5", "(1.5"},
           {"?x", "(?x", "(?x"},
           {"_", "(_", "(_"},
           {"a_b", "a_b", "a_b"},
           {"-notes", "-notes", "-notes"},
           {"(007)", "(007", "(007"},
           {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
           {"a\\b", "a\\\\b", "a\\b"},
           {"line\r\nbreak", "linebreak", "linebreak"},
           {"Meeting (2024)", "Meeting 2024", "Meeting 2024"},
           {"ünï", "ünï", "ünï"},
       }) {
    EXPECT_EQ(escape_tvl_string(r.value), r.escaped) << r.value;
    EXPECT_EQ(tvl_symbol_text(r.value), r.symbol) << r.value;
  }
}

TEST(Escaping, ConclusionsCompareInSymbolForm) {
  // A conclusion carries names in symbol form and without quotes, so the page 007 is looked for as
  // (007. The bare 7 below is another page.
  EXPECT_TRUE(conclusion_matches("can-read(bob, (007)", "can-read", "bob", "007"));
  EXPECT_FALSE(conclusion_matches("can-read(bob, 7)", "can-read", "bob", "007"));
  // A leading ~ negates the literal, so it must not pass as a grant.
  EXPECT_FALSE(conclusion_matches("~can-read(bob, home)", "can-read", "bob", "home"));
  EXPECT_TRUE(conclusion_matches("can-read(bob, say \"hi\")", "can-read", "bob", "say \"hi\""));
}

TEST(TemporalFacts, WindowAtEachTime) {
  std::vector<types::TvlBlock> blocks = {page_block("p", "p", "(given (during (maintenance) 100 200))\n")};
  struct Row {
    std::int64_t now;
    const char* facts;
  };
  // The facts are compared as text, so their order counts: at 100 active comes before within, at
  // 150 after it. Outside the window there is no active fact, which is why the maint rule in
  // kWindow grants nothing at 99 and 201.
  for (const Row& r : std::vector<Row>{
           {99, "(given (now-before maintenance))\n"},
           {100, "(given (now-meets maintenance))\n(given (active maintenance))\n(given (now-within maintenance))\n"},
           {150, "(given (now-within maintenance))\n(given (active maintenance))\n"},
           {200,
            "(given (now-finishes maintenance))\n(given (active maintenance))\n(given (now-within maintenance))\n"},
           {201, "(given (now-after maintenance))\n"},
       }) {
    bool found = false;
    // found tells that a window exists, not that it is active: it is true at 99 and 201 as well.
    EXPECT_EQ(temporal_facts(blocks, r.now, &found), r.facts) << r.now;
    EXPECT_TRUE(found);
  }
  bool found = true;
  EXPECT_EQ(temporal_facts({page_block("p", "p", "(given (x))\n")}, 5, &found), "");
  EXPECT_FALSE(found);
  // Numbers out of range and names that would not stay one symbol are passed over.
  EXPECT_EQ(temporal_facts({page_block("p", "p", "(given (during (w) 1 99999999999999999999))\n")}, 5), "");
  // Copied into a fact, this name would end it early and begin another: (given (active
  // w))(given(admin"bob")(v)). The expected text is empty, so no fact is written.
  EXPECT_EQ(temporal_facts({page_block("p", "p", "(given (during (w))(given(admin\"bob\")(v) 1 2))\n")}, 5), "");
}

TEST(VisibilityMode, LastValidStatementWins) {
  struct Row {
    const char* policy;
    VisibilityMode mode;
  };
  // A statement with an unknown mode is skipped, so hidden followed by secret stays hidden. Extra
  // spaces are allowed, but the mode is case-sensitive, and a rule that concludes a mode does not
  // count, even as the sole statement.
  for (const Row& r : std::vector<Row>{
           {nullptr, VisibilityMode::mixed},
           {"(given (visibility-mode hidden))\n", VisibilityMode::hidden},
           {"(given (visibility-mode hidden))\n(given (visibility-mode transparent))\n", VisibilityMode::transparent},
           {"(given (visibility-mode hidden))\n(given (visibility-mode secret))\n", VisibilityMode::hidden},
           {"  (given (visibility-mode  hidden ))  \n", VisibilityMode::hidden},
           {"(given (visibility-mode Hidden))\n", VisibilityMode::mixed},
           {"(normally r (x) (visibility-mode hidden))\n", VisibilityMode::mixed},
       }) {
    AclVault v;
    if (r.policy) v.write_policy(r.policy);
    EXPECT_EQ(visibility_mode(v.root()), r.mode) << (r.policy ? r.policy : "none");
  }
}

TEST(TitleVisibility, PolicyRulesDecideTheTitle) {
  AclVault v;
  v.add_user("bob");
  v.write_policy(
      "(given (hidden-from \"bob\" \"secret\"))\n(given (visible-title \"bob\" \"plans\"))\n"
      "(normally deny-all (authenticated \"bob\") (not (can-read \"bob\" \"secret\")))\n");
  AclContext ctx = v.context();
  EXPECT_EQ(title_visibility(ctx, "bob", "secret", {}, {}), TitleVisibility::title_hidden);
  EXPECT_EQ(title_visibility(ctx, "bob", "plans", {}, {}), TitleVisibility::title_visible);
  EXPECT_EQ(title_visibility(ctx, "bob", "home", {}, {}), TitleVisibility::title_default);
  EXPECT_EQ(title_visibility(ctx, "alice", "secret", {}, {}), TitleVisibility::title_default);
  fs::create_dirs(v.policy() + ".d");
  ctx.profiles = [](std::string_view) -> Result<std::optional<AclProfile>> { return fail("broken"); };
  // A failing lookup gives title_default, not an error, although the same question was answered
  // title_hidden above.
  EXPECT_EQ(title_visibility(ctx, "bob", "secret", {}, {}), TitleVisibility::title_default);
}

}  // namespace
}  // namespace skav::acl
