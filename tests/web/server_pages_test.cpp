// The notices the server draws, each a template of the theme, through
// `skav serve --port 0` and curl: their statuses and what they say; one
// drawn again by a theme folder of the vault's own; and, in Chromium, the
// access-denied page in the theme's colours with a button that asks.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "http/test_server.hpp"
#include "support/browser.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "web/http_get.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

using namespace std::chrono_literals;

// Xenolith is there for everyone to see, and the reader may not read it.
const char* kMixedPolicy =
    "(given (visibility-mode mixed))\n"
    "(given (role \"admin-1\" admin))\n"
    "(normally no-xenolith (authenticated \"reader-1\") (not (can-read \"reader-1\" \"xenolith\")))\n"
    "(prefer no-xenolith r-default-read)\n";

// One expected notice. The label only names the case in failure output, and each string in says
// must occur somewhere in the body, in no particular order.
struct Case {
  std::string label;
  int status;
  std::vector<std::string> says;
};

// Compares with EXPECT rather than ASSERT, so one bad page reports its status, its type and every
// missing text together, and the caller goes on to its next request. An absent Content-Type reads
// as the empty string and fails the exact comparison.
void expect_page(const HttpReply& r, const Case& c) {
  SCOPED_TRACE(c.label + " answered " + std::to_string(r.status));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  for (const std::string& text : c.says) EXPECT_NE(r.body.find(text), std::string::npos) << text << "\n" << r.body;
  // Drawn in the theme's shell, with its stylesheet.
  EXPECT_NE(r.body.find("/_static/theme.css"), std::string::npos);
}

// Gives the name=value pair ready to send back in a Cookie header, cut at the first semicolon:
// "skav_session=abc; HttpOnly; Path=/" becomes "skav_session=abc". The header name matches in any
// case, the cookie name must open the value, and the result is empty when no such cookie was set.
std::string session_of(const HttpReply& r) {
  for (const auto& [k, v] : r.headers)
    if (http::iequals(k, "Set-Cookie") && v.rfind("skav_session=", 0) == 0) return v.substr(0, v.find(';'));
  return "";
}

// One server answers the whole sequence, and the order matters: the successful recovery hands out
// the session cookie that the access-denied and not-found requests send afterwards.
TEST(ServerPages, EachNoticeSaysWhatItSaidWithItsStatus) {
  CollabVault v(kMixedPolicy);
  ServeProcess serve(v.vault.root(), {"--collab", "--port", "0"});
  // Port 0 leaves the choice to the system, so the real number is known only once the server
  // reports it. Everything below dereferences it, hence the ASSERT, which shows the server's error
  // output on failure.
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(*port);
  // The extra options come by value, so appending to them leaves the caller's list alone. With
  // --data-raw curl sends the form exactly as given, without encoding it and without reading a
  // leading @ as a file name, so callers must pass text that is already form-encoded.
  auto post = [&](const std::string& path, const std::string& form, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-X", "POST", "-H", origin, "--data-raw", form});
    return http_get(*port, path, extra);
  };

  // An agent's token names someone, but no browser session: the dashboard
  // asks to sign in.
  const std::string agent = "Authorization: Bearer " + CollabVault::agent_token(kReaderPhrase, "reader-1");
  expect_page(http_get(*port, "/_me", {"-H", agent}),
              {"signed out",
               401,
               {"<title>Sign in — ", "<h1>Sign in to see your dashboard</h1>", "but first we need to know who you are.",
                "href=\"/auth/login\">Sign in</a>"}});
  expect_page(http_get(*port, "/auth/recovery"), {"recovery form",
                                                  200,
                                                  {"<title>Recover Account — ", "<h1>Recover your account</h1>",
                                                   "Enter your display name and 12-word recovery phrase.",
                                                   "<form id=\"rc-form\" method=\"POST\" action=\"/auth/recovery\"",
                                                   ">Recover Account</button>", ">Back to login</a>"}});
  // No profile has this name, so the attempt fails on the name and the phrase "x" never has to be
  // a plausible one.
  expect_page(post("/auth/recovery", "name=Nobody&mnemonic=x"),
              {"recovery failed",
               400,
               {"<title>Recovery Failed</title>", "No account found with that name.",
                "href=\"/auth/recovery\" class=\"btn btn-primary\">Try Again</a>"}});
  // The recovery phrase is words parted by spaces, and a form body writes a space as a plus sign.
  // The display name is encoded by hand the same way: "Rex+Reader" is sent and the page greets
  // "Rex Reader".
  std::string phrase = kReaderPhrase;
  std::replace(phrase.begin(), phrase.end(), ' ', '+');
  const HttpReply welcome = post("/auth/recovery", "name=Rex+Reader&mnemonic=" + phrase);
  expect_page(welcome, {"recovery success",
                        200,
                        {"<title>Recovery Successful</title>", "Welcome back, Rex Reader!", ">Register Passkey</a>",
                         "redirected automatically in 3 seconds", "/_static/timed-redirect.js"}});
  // Without a cookie the next requests would go out signed out and fail for a misleading reason,
  // so the test stops here if there is none.
  const std::string cookie = session_of(welcome);
  ASSERT_FALSE(cookie.empty());

  // The policy lets everyone see that the page exists while denying this reader its content. The
  // answer is therefore 403 with the page's title, and it names the administrator to ask, where a
  // page that does not exist gets 404.
  const HttpReply denied = http_get(*port, "/xenolith/", {"-H", "Cookie: " + cookie});
  expect_page(denied, {"access denied",
                       403,
                       {"<title>Access Denied</title>", "<h1>🔒 Xenolith</h1>",
                        "<p>You don't have access to this page.</p>", "Ada Admin", " to request access.</p>",
                        ">Why?</a>", ">Request Access</button>", "/_static/access-request.js"}});
  // Only the presence of the policy header is checked, not its text.
  EXPECT_TRUE(denied.header("Content-Security-Policy"));
  // The notice names the missing page itself, "/nope", and leaves out the "/_history" view that
  // was asked for.
  expect_page(http_get(*port, "/nope/_history", {"-H", "Cookie: " + cookie}),
              {"not found",
               404,
               {"<title>404 — Not Found</title>", "<h1>404 — Not Found</h1>",
                "<p>The page <code>/nope</code> does not exist.</p>"}});
  // The owner has no passkey yet: the link's page, without and with a
  // token that no longer signs anyone in.
  const HttpReply no_token = http_get(*port, "/auth/bootstrap");
  expect_page(no_token, {"owner sign-in",
                         200,
                         {"<h1>Owner sign-in</h1>", "<code>skav serve --init-owner</code>",
                          ">Sign in with the recovery phrase</a>"}});
  EXPECT_EQ(no_token.header("Cache-Control"), "no-store");
  // The token has the length and digits of a generated one but was never issued here. It is
  // answered 410 with the used-link page, which points to the recovery phrase instead.
  const HttpReply spent = http_get(*port, "/auth/bootstrap?token=" + std::string(64, 'a'));
  expect_page(spent, {"spent link",
                      410,
                      {"<title>Sign-in link used — ", "<h1>This sign-in link was already used</h1>",
                       "Sign in with your recovery phrase instead."}});
  // The address of this page carries the token in its query, and under this policy a browser sends
  // no Referer to other origins.
  EXPECT_EQ(spent.header("Referrer-Policy"), "same-origin");
  // An interrupt must end the server with exit code 0 within 15 seconds; the error output is shown
  // if it does not.
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(15s), 0) << serve.err();
}

TEST(ServerPages, ThePrintViewAndAListingPastTheLast) {
  TempDir tmp;
  const std::string vault = tmp / "vault";
  write(vault + "/Home.md", "# Home\n");
  // The angle brackets are there to be escaped: the print page must hold &lt;A&gt; inside its
  // script element, not a raw tag.
  write(vault + "/A.fountain", "EXT. <A> - NIGHT\n");
  ServeProcess serve(vault);
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const HttpReply print = http_get(*port, "/_print");
  EXPECT_EQ(print.status, 200);
  for (const char* text :
       {"<title>Print — Script</title>", "<div class=\"print-wrap\">",
        "<script type=\"text/fountain\">EXT. &lt;A&gt; - NIGHT", "<script src=\"/_static/fountain-parse.js\"></script>",
        "<script src=\"/_static/print-view.js\"></script>"})
    EXPECT_NE(print.body.find(text), std::string::npos) << text;
  // Whatever theme the server shows, the parser is the fountain theme's.
  EXPECT_NE(http_get(*port, "/_static/fountain-parse.js").body.find("window.fountain = {parse: parse}"),
            std::string::npos);
  // Two small files do not fill nine listing pages. In the expected text the first slash belongs
  // to the template, while the slash inside the path is a value and comes out escaped as &#x2f;.
  const HttpReply past = http_get(*port, "/_pages/9/");
  EXPECT_EQ(past.status, 404);
  EXPECT_NE(past.body.find("<p>The page <code>/_pages&#x2f;9</code> does not exist.</p>"), std::string::npos)
      << past.body;
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(15s), 0) << serve.err();
}

// A theme folder holding one of the notices draws it; the rest stay the
// default theme's.
TEST(ServerPages, AThemeFolderRedrawsANotice) {
  TempDir tmp;
  const std::string vault = tmp / "vault";
  write(vault + "/Home.md", "# Home\n");
  // The folder name, the name in theme.toml and the value of --theme below are all "mine".
  write(vault + "/.skav/themes/mine/theme.toml", "[theme]\nname = \"mine\"\nversion = \"1.0.0\"\n");
  // The parent template _notice.html is not in this folder, so extending it also shows that the
  // lookup falls back to the default theme. Only the block named notice is replaced.
  write(vault + "/.skav/themes/mine/not_found.html",
        "{% extends \"_notice.html\" %}{% block notice %}<p class=\"mine\">No /{{ path }} here.</p>{% endblock %}");
  ServeProcess serve(vault, {"--port", "0", "--theme", "mine"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const HttpReply past = http_get(*port, "/_pages/9/");
  EXPECT_EQ(past.status, 404);
  EXPECT_NE(past.body.find("<p class=\"mine\">No /_pages&#x2f;9 here.</p>"), std::string::npos) << past.body;
  // The default wording must be gone, which shows that the block was replaced and not added to.
  EXPECT_EQ(past.body.find("does not exist"), std::string::npos);
  EXPECT_NE(past.body.find("/_static/theme.css"), std::string::npos);
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(15s), 0) << serve.err();
}

// The access-denied page in Chromium: its button is the theme's primary
// colour, and pressing it files the request and says so.
TEST(ServerPages, TheAccessDeniedPageIsDrawnInTheThemesColoursAndItsButtonAsks) {
  SKAV_REQUIRE_BROWSER();
  CollabVault v(kMixedPolicy);
  // The session is opened straight in the store, with no recovery form. The server below is built
  // on the same state, so it recognises the cookie made from this id.
  const std::string session = v.sign_in("reader-1");
  const std::string csrf = v.state->sessions->csrf_token(session).value_or("");
  TestServer server(web::build_app(v.state, {}));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  TempDir tmp;
  const std::string scenario = tmp / "ask.mjs";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the browser reads it. The script sets both cookies before it opens the page. It
  // compares colours by painting a probe element with the theme variable and reading both computed
  // values back, so they share one notation. After the click it waits for the status text to fill,
  // since the answer arrives later.
  std::ofstream(scenario)
      << "export default async (page) => {\n"
         "  await page.context().addCookies([\n"
         "    { name: 'skav_session', value: '"
      << session << "', url: '" << base
      << "', httpOnly: true, sameSite: 'Strict' },\n"
         "    { name: 'skav_csrf', value: '"
      << csrf << "', url: '" << base
      << "', sameSite: 'Strict' }]);\n"
         "  const answer = await page.goto('"
      << base
      << "/xenolith/');\n"
         "  const colours = await page.evaluate(() => {\n"
         "    const probe = document.createElement('span');\n"
         "    document.body.appendChild(probe);\n"
         "    const paint = (css) => { probe.style.color = css; return getComputedStyle(probe).color; };\n"
         "    const btn = getComputedStyle(document.getElementById('ar-btn'));\n"
         "    return { button: btn.color === paint('oklch(var(--p))'),\n"
         "             border: btn.borderTopColor === paint('oklch(var(--p))'),\n"
         "             text: getComputedStyle(document.querySelector('.skav-notice')).color === "
         "paint('oklch(var(--bc))') };\n"
         "  });\n"
         "  await page.click('#ar-btn');\n"
         "  await page.waitForFunction(() => document.getElementById('ar-status').textContent !== '');\n"
         "  const status = await page.evaluate(() => {\n"
         "    const s = document.getElementById('ar-status');\n"
         "    const probe = document.createElement('span');\n"
         "    document.body.appendChild(probe);\n"
         "    probe.style.color = 'oklch(var(--su))';\n"
         "    return { said: s.textContent, success_colour: getComputedStyle(s).color === "
         "getComputedStyle(probe).color };\n"
         "  });\n"
         "  return { status: answer.status(), colours, ...status };\n"
         "};\n";
  BrowserOptions o;
  o.scenario = scenario;
  const auto reports = open_in_browser({base + "/xenolith/"}, o);
  ASSERT_EQ(reports.size(), 1u);
  // A script error on the page fails the test even when the scenario returns the right values.
  for (const std::string& e : reports[0].page_errors) ADD_FAILURE() << e;
  // The keys are expected in alphabetical order, not in the order the script returned them: border
  // comes before button, and said before status. The 403 is the status of the page itself, not of
  // the request the button sends.
  EXPECT_EQ(json::to_compact(reports[0].scenario).value_or(""),
            "{\"colours\":{\"border\":true,\"button\":true,\"text\":true},\"said\":\"Request sent! An admin will "
            "review it.\",\"status\":403,\"success_colour\":true}");
}

}  // namespace
}  // namespace skav::testing
