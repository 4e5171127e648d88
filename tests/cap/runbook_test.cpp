// The emergency-shutdown runbook, text and JSON, against golden copies.
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "cap/emergency_shutdown.hpp"
#include "support/temp_dir.hpp"

namespace skav::cap::emergency_shutdown {
namespace {

// Compares the rendered runbook with exact copies, as text and as JSON, and then checks how
// gather_runbook fills one from a vault directory. The text tests join kHead, a middle of their
// own and kTail, so a wording change in the shared steps is made once here. kHead already fixes
// the vault name "notes" and an unset deploy target, and a runbook compared with it must be built
// with those values. The gathering test works on one temporary directory whose recipients.toml is
// rewritten between calls.
const char* const kHead =
    "skav cap emergency-shutdown\n"
    "===========================\n"
    "vault:  notes\n"
    "deploy: <not configured — substitute your hostname>\n"
    "\n"
    "This command does NOT modify any files, purge any CDN, or rotate any\n"
    "key material. It prints the operator actions required to take the\n"
    "wiki offline at the host level. Work\n"
    "through the steps in order; none of them are reversible.\n"
    "\n"
    "Step 1 — Remove or redirect DNS\n"
    "-------------------------------\n"
    "  * Point the deployment's DNS record at a holding page, or delete\n"
    "    it entirely. Wait for TTL propagation before declaring the\n"
    "    site offline.\n"
    "\n"
    "Step 2 — CDN: purge /c/* objects\n"
    "--------------------------------\n"
    "  * Instruct the CDN to purge or delete every object under `/c/*` so\n"
    "    cached encrypted pages can no longer be served. This also\n"
    "    invalidates any `/assets/shim.js` cache entries.\n"
    "  * Keep purge receipts; readers surfacing cached pages from a\n"
    "    mirror will need evidence that the origin was flushed.\n"
    "\n"
    "Step 3 — Rotate SKAV_CAP_SECRET + SKAV_CAP_SIGNING_KEY\n"
    "------------------------------------------------------\n"
    "  * Run `skav cap genkey` to produce fresh encryption and signing\n"
    "    secrets. Store them in the password manager; the old values are\n"
    "    now considered compromised.\n"
    "  * Any subsequent rebuild SHALL use the new secrets. Readers will\n"
    "    need to re-enrol per device (TOFU) once service resumes.\n";

// The leading newline is the blank line between steps 4 and 5, so the middle part must end with
// exactly one newline.
const char* const kTail =
    "\n"
    "Step 5 — Re-enrolment (when service resumes)\n"
    "--------------------------------------------\n"
    "  * Issue fresh `skav cap invite` grants for returning readers.\n"
    "  * Do NOT reuse any old invite URL, grant id, or cohort salt.\n"
    "  * The new deployment starts from a clean TOFU state.\n";

TEST(CapRunbook, TextWithCohortsAndKey) {
  // The cohorts cover the three states of a name: given, empty and absent. The third field, the
  // deploy target, is unset to match kHead.
  ShutdownRunbook r{"notes", {{"eng", "Engineering"}, {"ops", ""}, {"qa", std::nullopt}}, std::nullopt, "ed25519:KEY"};
  // Text shows an empty name and an absent one alike, as the bare id: "ops" and "qa" get no
  // parentheses. The key lines continue the bullets of step 3, so no blank line precedes them.
  // kHead is wrapped in std::string because a char pointer and a literal cannot be joined with +.
  std::string expected = std::string(kHead) +
                         "  * Current `[vault].signing_pubkey` on disk: ed25519:KEY\n"
                         "    (discard after rotation.)\n"
                         "\n"
                         "Step 4 — Announce to readers\n"
                         "----------------------------\n"
                         "  * Announce the shutdown to every affected cohort. Readers\n"
                         "    whose devices retain decrypted content should be told the\n"
                         "    vault-signing key has been rotated; they will need to\n"
                         "    re-enrol per device when (and if) service is restored.\n"
                         "  * Cohorts on record:\n"
                         "      - eng (Engineering)\n"
                         "      - ops\n"
                         "      - qa\n" +
                         kTail;
  EXPECT_EQ(render_runbook_text(r), expected);
}

TEST(CapRunbook, TextWithoutRecipients) {
  // An empty cohort list is enough to select the fallback wording in step 4, and an unset key
  // drops both key lines, so step 3 ends where kHead does.
  ShutdownRunbook r{"notes", {}, std::nullopt, std::nullopt};
  std::string expected = std::string(kHead) +
                         "\n"
                         "Step 4 — Announce to readers\n"
                         "----------------------------\n"
                         "  * `recipients.toml` was not found or parseable — announce\n"
                         "    through every reader channel you have on record.\n" +
                         kTail;
  EXPECT_EQ(render_runbook_text(r), expected);
}

TEST(CapRunbook, Json) {
  ShutdownRunbook r{"notes", {{"eng", "Engineering"}, {"ops", ""}, {"qa", std::nullopt}}, std::nullopt, std::nullopt};
  auto text = json::to_pretty(runbook_json(r));
  ASSERT_TRUE(text);
  // Unlike the text form, JSON keeps "" and null apart for a cohort name, and unset fields appear
  // as null instead of being left out. The comparison is on the serialised text, so key order, the
  // two-space indent and the lack of a final newline all count.
  EXPECT_EQ(*text, R"({
  "automated": false,
  "cohorts": [
    {
      "id": "eng",
      "name": "Engineering"
    },
    {
      "id": "ops",
      "name": ""
    },
    {
      "id": "qa",
      "name": null
    }
  ],
  "command": "skav cap emergency-shutdown",
  "deploy_target": null,
  "signing_pubkey": null,
  "spec": "skav capability-URL mode: emergency-shutdown runbook",
  "steps": [
    {
      "n": 1,
      "summary": "Point the deployment's DNS record at a holding page or delete it; wait for TTL propagation.",
      "title": "Remove or redirect DNS"
    },
    {
      "n": 2,
      "summary": "Purge or delete every object under /c/* and invalidate /assets/shim.js.",
      "title": "CDN: purge /c/* objects"
    },
    {
      "n": 3,
      "summary": "Run `skav cap genkey` for fresh secrets; discard the compromised pair.",
      "title": "Rotate SKAV_CAP_SECRET + SKAV_CAP_SIGNING_KEY"
    },
    {
      "n": 4,
      "summary": "Notify every affected cohort; expect re-enrolment per device on resumption.",
      "title": "Announce to readers"
    },
    {
      "n": 5,
      "summary": "Issue fresh grants with `skav cap invite`; do not reuse old URLs or salts.",
      "title": "Re-enrolment"
    }
  ],
  "vault_name": "notes"
})");
}

TEST(CapRunbook, GatheringFromTheVault) {
  testing::TempDir t;
  // A vault without recipients.toml is an ordinary case: the runbook comes back with no cohorts
  // and no key, and there is no warning.
  auto missing = gather_runbook(t.path());
  EXPECT_TRUE(missing.runbook.cohorts.empty());
  EXPECT_FALSE(missing.runbook.signing_pubkey);
  EXPECT_FALSE(missing.warning);
  // The root directory yields an empty vault name, and gathering still returns a runbook.
  EXPECT_EQ(gather_runbook("/").runbook.vault_name, "");

  // Well-formed TOML with an unsupported version, so it is the version check that refuses it and
  // not the syntax.
  t.write("recipients.toml", "version = 2\n[vault]\nsigning_pubkey = \"ed25519:AAAA\"\n");
  auto v2 = gather_runbook(t.path());
  // Has to be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(v2.warning);
  EXPECT_EQ(*v2.warning, "[skav cap emergency-shutdown] warning: " + t.file("recipients.toml") +
                             " is unparseable (unsupported recipients-file version 2 (current: 1)); continuing "
                             "without cohort enumeration.");
  EXPECT_TRUE(v2.runbook.cohorts.empty());
  // The file does hold a key, but nothing is taken from a file that was refused, so the runbook
  // matches the one for a missing file.
  EXPECT_FALSE(v2.runbook.signing_pubkey);

  // The second cohort leaves out its name, which is allowed and must not cause a warning.
  t.write("recipients.toml",
          "version = 1\n[vault]\nsigning_pubkey = \"ed25519:AAAA\"\n[[cohort]]\nid = \"eng\"\nname = \"E\"\nmode = "
          "\"delegated-url\"\n[[cohort]]\nid = \"ops\"\nmode = \"webauthn-prf\"\n");
  auto ok = gather_runbook(t.path());
  EXPECT_FALSE(ok.warning);
  ASSERT_EQ(ok.runbook.cohorts.size(), 2u);
  EXPECT_EQ(ok.runbook.cohorts[0].name, "E");
  // A missing name stays nullopt and does not become "", the difference the JSON form passes on.
  EXPECT_EQ(ok.runbook.cohorts[1].name, std::nullopt);
  EXPECT_EQ(ok.runbook.signing_pubkey, "ed25519:AAAA");
}

}  // namespace
}  // namespace skav::cap::emergency_shutdown
