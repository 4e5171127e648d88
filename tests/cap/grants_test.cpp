// The record edits of the maintenance verbs, and the clipboard.
#include <cstdlib>

#include <gtest/gtest.h>

#include "cap/clipboard.hpp"
#include "cap/grants.hpp"
#include "support/temp_dir.hpp"

namespace skav::cap {
namespace {

// Checks edits made in place on vectors of grants and on a recipients structure, with no vault on
// disk, and then the clipboard helper. The grant tests share one builder whose results differ in
// id, expiry and revoked flag, so a test can read the effect of a call straight from its own
// vector. The clipboard test runs fake tools as scripts, found through a PATH that is replaced for
// one scope at a time, and reads back the files they leave.
config::Grant grant(std::string id, std::optional<std::string> expires, bool revoked) {
  config::Grant g;
  g.id = std::move(id);
  g.cohort = "eng";
  g.recipient = "age-recipient-v1:AAAA";
  g.created = "2026-01-01T00:00:00Z";
  g.expires = std::move(expires);
  g.revoked = revoked;
  return g;
}

TEST(CapGrants, SweepAndAuditAgree) {
  const std::string now = "2026-06-01T00:00:00Z";
  std::vector<config::Grant> grants = {
      grant("a", "2026-05-01T00:00:00Z", true),   // expired, revoked
      grant("b", "2026-05-02T00:00:00Z", false),  // expired, not revoked
      grant("c", std::nullopt, false),            // never expires
      grant("d", now, false),                     // expires exactly now: past
      grant("e", "2026-06-01T00:00:01Z", true),   // not expired, revoked: active
  };
  // The audit has to come before the sweep, which sets revoked in the same vector. Revoked plus
  // unrevoked make three past grants (a, b, d), and the active count takes c and e whatever their
  // revoked flag says.
  ExpiryAudit before = find_expired_grants(grants, now);
  ASSERT_EQ(before.unrevoked.size(), 2u);
  EXPECT_EQ(before.unrevoked[0].id, "b");
  EXPECT_EQ(before.unrevoked[1].expires, now);
  EXPECT_EQ(before.revoked.size(), 1u);
  EXPECT_EQ(before.active, 2u);

  SweepOutcome swept = sweep_expired_grants(grants, now);
  EXPECT_EQ(swept.newly_revoked, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(swept.already_revoked, (std::vector<std::string>{"a"}));
  EXPECT_EQ(swept.active, 2u);
  ExpiryAudit after = find_expired_grants(grants, now);
  EXPECT_TRUE(after.unrevoked.empty());
  // One grant was revoked beforehand and the sweep added two, so the audit now finds 1 + 2 = 3.
  // Sweeping again at the same time changes nothing.
  EXPECT_EQ(after.revoked.size(), 3u);
  EXPECT_TRUE(sweep_expired_grants(grants, now).newly_revoked.empty());
}

TEST(CapGrants, MarksReportThePreviousState) {
  // The second id differs by a leading blank only. Marking "a" must leave it alone, since ids are
  // matched as they stand, without trimming.
  std::vector<config::Grant> grants = {grant("a", std::nullopt, false), grant(" a", std::nullopt, true)};
  auto first = mark_grant_revoked(grants, "a");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->was_set);
  EXPECT_TRUE(grants[0].revoked);
  EXPECT_TRUE(mark_grant_revoked(grants, "a")->was_set);
  EXPECT_TRUE(mark_grant_revoked(grants, " a")->was_set);
  EXPECT_FALSE(mark_grant_revoked(grants, "b"));
  EXPECT_FALSE(mark_grant_bound(grants, "a")->was_set);
  EXPECT_TRUE(grants[0].bound);
  EXPECT_FALSE(grants[1].bound);
}

TEST(CapGrants, PubkeySwapsKeepThePlace) {
  config::RecipientsFile r;
  config::Cohort eng;
  eng.id = "eng";
  eng.pubkeys = {"age-recipient-v1:A", "age-recipient-v1:B"};
  r.cohort.push_back(eng);
  ASSERT_TRUE(swap_cohort_pubkey(r, "eng", "age-recipient-v1:A", "age-recipient-v1:N", "g_1"));
  EXPECT_EQ(r.cohort[0].pubkeys, (std::vector<std::string>{"age-recipient-v1:N", "age-recipient-v1:B"}));
  // The first swap put N in the place of A, so asking for A again fails instead of adding M.
  auto missing = swap_cohort_pubkey(r, "eng", "age-recipient-v1:A", "age-recipient-v1:M", "g_1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "recipient pubkey \"age-recipient-v1:A\" for grant \"g_1\" is not present in cohort \"eng\"; re-issue the "
            "grant via `skav cap invite`");
  EXPECT_EQ(swap_cohort_pubkey(r, "ops", "x", "y", "g").error().display(),
            "cohort \"ops\" not found in recipients.toml");
  EXPECT_EQ(rotate_cohort_salt(r, "ops", "s", "t").error().display(), "cohort \"ops\" not found in recipients.toml");
  ASSERT_TRUE(rotate_cohort_salt(r, "eng", "salt", "2026-01-01T00:00:00Z"));
  EXPECT_EQ(r.cohort[0].salt_rotated, "salt");
  // Rotation fills salt_rotated only; a stable salt that was not set stays unset.
  EXPECT_EQ(r.cohort[0].salt_stable, std::nullopt);

  std::vector<config::Grant> grants = {grant("g_1", std::nullopt, true)};
  grants[0].bound = true;
  ASSERT_TRUE(replace_grant_recipient(grants, "g_1", "age-recipient-v1:N"));
  EXPECT_EQ(grants[0].recipient, "age-recipient-v1:N");
  // A new recipient clears bound but keeps revoked, so replacing the key does not bring a revoked
  // grant back.
  EXPECT_FALSE(grants[0].bound);
  EXPECT_TRUE(grants[0].revoked);
  EXPECT_EQ(replace_grant_recipient(grants, "g_2", "x").error().display(), "grant \"g_2\" not found in grants.toml");
}

// PATH for the length of a test.
class PathOverride {
 public:
  // A null pointer cannot be made into a std::string, hence the test for an unset PATH; it is then
  // restored as empty, not unset. old_ copies the text before setenv can invalidate what getenv
  // returned.
  explicit PathOverride(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(CapClipboard, PbcopyThenXclip) {
  testing::TempDir t;
  // PATH holds only the fakes, so they name their tools in full.
  t.script("bin/xclip",
           "#!/bin/sh\necho \"$@\" > " + t.file("xclip.args") + "\n/bin/cat > " + t.file("xclip.in") + "\n");
  {
    PathOverride path(t.file("bin"));
    EXPECT_TRUE(copy_to_clipboard("https://h/c/0123456789/welcome.html"));
  }
  EXPECT_EQ(t.read("xclip.args"), "-selection clipboard\n");
  EXPECT_EQ(t.read("xclip.in"), "https://h/c/0123456789/welcome.html");

  t.script("bin/pbcopy", "#!/bin/sh\n/bin/cat > " + t.file("pbcopy.in") + "\n");
  // The first run left this file behind. Without removing it, the empty read below could not show
  // that xclip stayed idle once pbcopy was found.
  std::remove(t.file("xclip.in").c_str());
  {
    PathOverride path(t.file("bin"));
    EXPECT_TRUE(copy_to_clipboard("second"));
  }
  EXPECT_EQ(t.read("pbcopy.in"), "second");
  EXPECT_EQ(t.read("xclip.in"), "");  // not started

  testing::TempDir empty;
  PathOverride path(empty.path());
  EXPECT_FALSE(copy_to_clipboard("nothing"));
  // PATH still leads to an empty directory, so true here cannot come from running a tool; the flag
  // passed first decides it.
  EXPECT_TRUE(copy_to_clipboard(true, "already"));
}

}  // namespace
}  // namespace skav::cap
