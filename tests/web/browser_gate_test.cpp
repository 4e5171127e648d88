// An editor whom a rule denies reading a page, in Chromium: the page opens
// as a new one would, and pressing Save is refused; the owner's file and
// the git history stay as they were.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "http/test_server.hpp"
#include "support/browser.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"
#include "vault/change.hpp"

namespace skav::testing {
namespace {

// Sets up a policy, an editor and a vault with one commit, serves the app, and lets a browser
// script report what the editor saw and what Save answered. Session and port must be known before
// the script is written, because both are pasted into it. The reload follows the changes to users
// and pages, and the git handle is set before the app is built. The outcome is checked in the
// script's report and again in the file and commit count.
TEST(BrowserGate, AnEditorWhoMayNotReadAPageCannotOverwriteIt) {
  SKAV_REQUIRE_BROWSER();
  // Reading could be granted by r-default-read or, through the editor's scope over all pages, by
  // r-scoped-edit-read. The denial therefore has to be preferred over both rules.
  CollabVault v(
      "(given (visibility-mode hidden))\n"
      "(given (role \"ed-1\" editor))\n"
      "(given (scope \"ed-1\" \"**\"))\n"
      "(normally no-secret (authenticated \"ed-1\") (not (can-read \"ed-1\" \"secret\")))\n"
      "(prefer no-secret r-default-read)\n"
      "(prefer no-secret r-scoped-edit-read)\n");
  v.add_user("ed-1", "Ed Editor", kAdminPhrase, false);
  const std::string secret = "# Secret\n\nThe owner's words.\n";
  v.vault.write("Secret.md", secret);
  git(v.vault.root(), {"init", "-q"});
  git(v.vault.root(), {"add", "Secret.md", "Public.md"});
  git(v.vault.root(), {"commit", "-qm", "start"});
  v.reload();
  v.state->git = std::make_shared<vault::GitHandle>(v.vault.root());
  const std::string session = v.sign_in("ed-1");
  TestServer server(web::build_app(v.state, {}));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  TempDir tmp;
  const std::string scenario = tmp / "save.mjs";
  // The script starts waiting for the PUT before it clicks, since a quick answer could otherwise
  // be missed.
  std::ofstream(scenario)
      << "export default async (page) => {\n"
         "  await page.context().addCookies([{ name: 'skav_session', value: '"
      << session << "', url: '" << base
      << "', httpOnly: true, sameSite: 'Strict' }]);\n"
         "  await page.goto('"
      << base
      << "/secret/');\n"
         "  const notice = await page.textContent('.new-page-notice');\n"
         "  const text = await page.inputValue('#editor');\n"
         "  const put = page.waitForResponse((r) => r.request().method() === 'PUT', { timeout: 20000 });\n"
         "  await page.click('.skav-edit-buttons .btn-primary');\n"
         "  const answer = await put;\n"
         "  return { new_page: notice.includes(\"doesn't exist yet\"),\n"
         "           owners_words: text.includes('owner'), save: answer.status(),\n"
         "           said: await answer.text() };\n"
         "};\n";
  BrowserOptions o;
  o.scenario = scenario;
  const auto reports = open_in_browser({base + "/secret/"}, o);
  // Stops the test here, because the lines below index the first report.
  ASSERT_EQ(reports.size(), 1u);
  for (const std::string& e : reports[0].page_errors) ADD_FAILURE() << e;
  // The keys are expected in alphabetical order, not in the order the script returns them: "said"
  // comes before "save".
  EXPECT_EQ(json::to_compact(reports[0].scenario).value_or(""),
            "{\"new_page\":true,\"owners_words\":false,\"said\":\"A restricted page with this name already "
            "exists. Contact an admin.\",\"save\":409}");
  EXPECT_EQ(v.vault.read("Secret.md"), secret);
  // Still the one commit from the setup.
  EXPECT_EQ(git(v.vault.root(), {"rev-list", "--count", "HEAD"}), "1\n");
}

}  // namespace
}  // namespace skav::testing
