// Generated user ids, page names and scopes full of what TVL gives meaning
// to (quotes, parentheses, numbers, "?" prefixes, Unicode) go through the
// grant, the policy and the questions: none changes another user's
// decision, and every page keeps its meaning.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "acl/acl.hpp"
#include "acl/policy_file.hpp"
#include "acl_fixture.hpp"
#include "base/glob/glob.hpp"

namespace skav::acl {
namespace {

using testing::AclVault;

// Fragments that Gen::pieces joins into ids, pages and scopes. They mix TVL syntax with numbers,
// glob wildcards, line breaks, multi-byte characters and the names the policy really uses. Some
// only bite together: "\"))" followed by "(given (admin \"alice\"))" would close a quoted name and
// its two lists, then state a new fact, if quoting let it through.
const std::vector<std::string> kPieces = {"\"",
                                          "(",
                                          ")",
                                          "\\",
                                          "?",
                                          "?x",
                                          "007",
                                          "-1",
                                          "1.5",
                                          "1e5",
                                          "_",
                                          "\u00fc",
                                          "\u65e5\u672c",
                                          " ",
                                          ",",
                                          ", ",
                                          "\n",
                                          "\r",
                                          "*",
                                          "**",
                                          "/",
                                          "a",
                                          "bob",
                                          "alice",
                                          "notes/",
                                          "can-read",
                                          ";",
                                          "\"))",
                                          "(given (admin \"alice\"))",
                                          "[x]",
                                          "{a,b}",
                                          "~",
                                          "[F]",
                                          "\t",
                                          "\xf0\x9f\x98\x80"};

// The fixed seed gives the same sequence in each run, so a failing iteration can be repeated.
// Remainders of rng() are taken directly because the results of the standard distributions differ
// between libraries.
struct Gen {
  std::mt19937 rng{20261217};
  // Joins 1 to most pieces, so the text is never empty; most must be positive, as it is the
  // divisor.
  std::string pieces(int most) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % most);
    for (int i = 0; i < n; ++i) s += kPieces[rng() % kPieces.size()];
    return s;
  }
  // About half the ids are hostile text; the others are plain ones such as "xk3-", whose leading x
  // keeps them from matching alice, bob or carol.
  std::string user() {
    if (rng() % 2) return pieces(3);
    std::string s = "x";
    const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-";
    // 37 is the length of the alphabet, 26 letters, 10 digits and the hyphen, and must change with
    // it.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) s += alphabet[rng() % 37];
    return s;
  }
};

// Returns false for a failed check as well as for a denial, but the EXPECT_TRUE records the
// failure, so an error can't pass for the denial a caller expects.
bool allowed(const AclContext& ctx, const std::string& user, const std::string& page, Permission p,
             const std::vector<std::string>& names) {
  auto d = check_permission(ctx, AclQuery{user, page, 1, p, false}, {}, names);
  EXPECT_TRUE(d) << user << " " << page << ": " << (d ? "" : d.error().report());
  return d && d->allowed;
}

TEST(AclFuzz, GeneratedNamesNeverChangeAnotherUsersDecision) {
  AclVault v;
  for (const char* u : {"alice", "bob", "carol"}) v.add_user(u);
  v.write_policy(
      "(given (role \"alice\" editor))\n(given (scope \"alice\" \"notes/**\"))\n(given (role \"bob\" reader))\n"
      "(normally no-fin (authenticated \"carol\") (not (can-read \"carol\" \"finance\")))\n"
      "(prefer no-fin r-default-read)\n");
  const std::vector<std::string> base_pages = {"notes/a", "home", "finance", "007"};
  // Compiled from the same pattern as alice's scope, this gives the expected edit decision for a
  // page without asking the policy.
  const auto alice_scope = *glob::Glob::compile("notes/**");

  Gen gen;
  std::vector<std::string> names = base_pages;
  // Captures names by reference and takes a new context on each call, so later calls see the
  // policy and the page list as they have grown.
  auto baseline = [&] {
    std::vector<bool> out;
    AclContext ctx = v.context();
    for (const char* u : {"alice", "bob", "carol"})
      for (const std::string& p : base_pages)
        for (Permission perm : {Permission::read, Permission::edit}) out.push_back(allowed(ctx, u, p, perm, names));
    return out;
  };
  const std::vector<bool> before = baseline();
  // Each row runs over base_pages, read before edit, giving 3 * 4 * 2 = 24 values. Carol's denied
  // read of finance is the fifth value of her row.
  EXPECT_EQ(before, (std::vector<bool>{true, true,  true, false, true,  false, true, false,     // alice
                                       true, false, true, false, true,  false, true, false,     // bob
                                       true, false, true, false, false, false, true, false}));  // carol

  int accepted = 0;
  for (int i = 0; i < 500; ++i) {
    // All three are drawn before any skip, and in this order; reordering them would change every
    // later case.
    std::string user = gen.user(), page = gen.pieces(4), scope = gen.pieces(3);
    // A grant to a baseline user may rightly change that user's decisions. "alice" and "bob" are
    // pieces themselves, so they can come up alone.
    if (user == "alice" || user == "bob" || user == "carol") continue;
    std::string text = v.read_policy();
    // Accepted grants stay in the file, so each round is judged under all the grants before it.
    if (append_access_grant(v.root(), user, "editor", scope)) {
      ++accepted;
    } else {
      EXPECT_EQ(v.read_policy(), text) << "a refused grant changed the file";
    }
    names.push_back(page);
    AclContext ctx = v.context();
    std::string canonical = canonical_page(page);
    // Every page keeps its meaning for the baseline users.
    EXPECT_EQ(allowed(ctx, "alice", canonical, Permission::edit, names), alice_scope.matches(canonical)) << canonical;
    EXPECT_TRUE(allowed(ctx, "bob", canonical, Permission::read, names)) << canonical;
    // Bob's role has no edit right on any page, so a true here means that generated text was read
    // as policy.
    EXPECT_FALSE(allowed(ctx, "bob", canonical, Permission::edit, names)) << canonical;
    // The generated user's own question answers without failing.
    allowed(ctx, user, canonical, Permission::edit, names);
    // A skipped user skips this check too; the comparison after the loop covers the last rounds in
    // any case.
    if (i % 100 == 99) {
      EXPECT_EQ(baseline(), before) << "after " << i + 1;
    }
  }
  // Guards against an empty success: if nearly all grants were refused, unchanged decisions would
  // prove little.
  EXPECT_GT(accepted, 20);
  EXPECT_EQ(baseline(), before);
}

}  // namespace
}  // namespace skav::acl
