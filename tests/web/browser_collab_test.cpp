// Collaborative mode in Chromium: a navigation without a session lands on
// the sign-in page through the 307, and a page script on a session reads
// the skav_csrf cookie and echoes it in X-CSRF-Token, which the check
// accepts (and refuses without).
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "http/test_server.hpp"
#include "support/browser.hpp"
#include "support/temp_dir.hpp"

namespace skav::testing {
namespace {

TEST(BrowserCollab, RedirectsToSignInAndRoundTripsTheCsrfToken) {
  SKAV_REQUIRE_BROWSER();
  CollabVault v;
  const std::string session = v.sign_in("reader-1");
  TestServer server(web::build_app(v.state, {}));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  TempDir tmp;
  const std::string scenario = tmp / "csrf.mjs";
  std::ofstream(scenario)
      << "export default async (page) => {\n"
         "  const landed = new URL(page.url()).pathname;\n"
         "  await page.context().addCookies([{ name: 'skav_session', value: '"
      << session << "', url: '" << base
      << "', httpOnly: true, sameSite: 'Strict' }]);\n"
         "  await page.goto('"
      << base
      << "/Public/');\n"
         "  return await page.evaluate(async () => {\n"
         "    const m = document.cookie.match(/(?:^|;\\s*)skav_csrf=([^;]*)/);\n"
         "    const token = m ? m[1] : '';\n"
         "    const post = (headers) => fetch('/api/index', { method: 'POST', headers }).then((r) => r.status);\n"
         "    return { token_length: token.length, session_readable: document.cookie.includes('skav_session'),\n"
         "             with_token: await post({ 'X-CSRF-Token': token }), without: await post({}) };\n"
         "  }).then((r) => ({ landed, ...r }));\n"
         "};\n";
  BrowserOptions o;
  o.scenario = scenario;
  const auto reports = open_in_browser({base + "/Public/"}, o);
  ASSERT_EQ(reports.size(), 1u);
  for (const std::string& e : reports[0].page_errors) ADD_FAILURE() << e;
  EXPECT_EQ(json::to_compact(reports[0].scenario).value_or(""),
            "{\"landed\":\"/auth/login\",\"session_readable\":false,\"token_length\":64,\"with_token\":200,"
            "\"without\":403}");
}

}  // namespace
}  // namespace skav::testing
