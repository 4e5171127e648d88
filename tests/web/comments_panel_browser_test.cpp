// The comments panel of a page under `serve --collab`, in Chromium: two
// collaborators comment on one page and each sees both comments; a reader
// the page is hidden from sees neither panel nor comment.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "http/test_server.hpp"
#include "support/browser.hpp"
#include "support/temp_dir.hpp"

namespace skav::testing {
namespace {

// Signs in as `session`, opens `path`, adds `comment` when given, and
// reports what the panel shows.
std::string comment_scenario(const std::string& base, const std::string& session, const std::string& path,
                             const std::string& comment) {
  return "export default async (page) => {\n"
         "  await page.context().addCookies([{ name: 'skav_session', value: '" +
         session + "', url: '" + base +
         "', httpOnly: true, sameSite: 'Strict' }]);\n"
         "  await page.goto('" +
         base + path +
         "');\n"
         "  await page.waitForTimeout(400);\n"
         "  const panel = await page.$('#skav-comments');\n"
         "  const comment = '" +
         comment +
         "';\n"
         "  if (panel && comment && await panel.isVisible()) {\n"
         "    await page.fill('#skav-comment-text', comment);\n"
         "    await page.click('.skav-comment-form button[type=submit]');\n"
         "    await page.waitForFunction((c) => document.body.innerText.includes(c), comment, { timeout: 5000 });\n"
         "  }\n"
         "  return await page.evaluate(() => {\n"
         "    const p = document.getElementById('skav-comments');\n"
         "    return { panel: !!p && !p.hidden,\n"
         "             comments: Array.from(document.querySelectorAll('.skav-comment')).map((li) =>\n"
         "               li.querySelector('.skav-comment-user').textContent + ': ' +\n"
         "               li.querySelector('.skav-comment-text').textContent),\n"
         "             quokka: document.body.innerText.includes('Quokka') };\n"
         "  });\n"
         "};\n";
}

TEST(CommentsPanel, TwoPeopleCommentOnAPageAndAReaderWithoutAccessSeesNone) {
  SKAV_REQUIRE_BROWSER();
  CollabVault v;
  TestServer server(web::build_app(v.state, {}));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  TempDir tmp;
  const auto run = [&](const std::string& user, const std::string& comment) {
    const std::string file = tmp / (user + ".mjs");
    std::ofstream(file) << comment_scenario(base, v.sign_in(user), "/Xenolith/", comment);
    const auto reports = open_in_browser({base + "/Xenolith/"}, {.scenario = file});
    EXPECT_EQ(reports.size(), 1u);
    if (reports.empty()) return std::string();
    for (const std::string& e : reports[0].page_errors) ADD_FAILURE() << user << ": " << e;
    return json::to_compact(reports[0].scenario).value_or("");
  };
  EXPECT_EQ(run("owner-1", "Check the quokka count"),
            R"({"comments":["owner-1: Check the quokka count"],"panel":true,"quokka":true})");
  EXPECT_EQ(
      run("admin-1", "Counted: twelve"),
      R"({"comments":["owner-1: Check the quokka count","admin-1: Counted: twelve"],"panel":true,"quokka":true})");
  // The page is hidden from this reader: no panel, no comment, no text.
  EXPECT_EQ(run("reader-1", ""), R"({"comments":[],"panel":false,"quokka":false})");
}

}  // namespace
}  // namespace skav::testing
