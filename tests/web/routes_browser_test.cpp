// The editor, the print view and the dashboard of `skav serve` in headless
// chromium: the editor loads with its data and its own policy and without
// a script error, a page text holding "</script>" reaches it unchanged;
// the print view renders every screenplay and opens the print dialog; the
// dashboard of single-user mode is the local user's.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "support/browser.hpp"
#include "support/temp_dir.hpp"
#include "web/routes/editor_route.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

namespace stdfs = std::filesystem;

const std::string kTricky = "# Tricky\n\n</script><script>window.__owned = 1</script> \xE2\x80\xA8 <!-- & \\u003c\n";

// Wraps `body` as the default export of a module, so it can use `page` and `target` and must
// `return` what the test will read as `scenario`. The temporary stream closes at the end of its
// statement, so the file is complete before its path is handed on.
std::string scenario_file(const TempDir& tmp, const std::string& name, const std::string& body) {
  const std::string path = tmp / name;
  std::ofstream(path) << "export default async (page, { target }) => {\n" << body << "\n};\n";
  return path;
}

// Null when the key is absent. Callers dereference the result at once, so a key asked for here
// must be one the scenario's returned object has.
const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

// A served vault: a page whose text could close a script element, and
// two screenplays, one with a title page.
struct Served {
  // Declaration order matters: `vault` is built from `tmp`, and since members are destroyed in
  // reverse, the server object goes before the directory it serves.
  TempDir tmp;
  std::string vault = tmp / "vault";
  std::unique_ptr<ServeProcess> serve;
  std::string base;
  Served() {
    stdfs::create_directories(vault);
    // Binary mode keeps the bytes as written, so they can be compared exactly with what the editor
    // gets and with the file read back later.
    std::ofstream(vault + "/Tricky.md", std::ios::binary) << kTricky;
    std::ofstream(vault + "/b.fountain") << "Title: Big Night\nAuthor: Jo\n\nINT. HOUSE - DAY\n\nA room.\n";
    // Written second but named to come first: the print test expects this one as section 0. Its
    // two links, one with an alias, name a page this vault does not have.
    std::ofstream(vault + "/a.fountain")
        << "EXT. FIELD - NIGHT\n\nWind. See [[Gardening]] and [[Gardening|the beds]].\n";
    // Started only once the files exist. Port 0 lets the system pick a free port, so the real
    // number has to be asked for afterwards.
    serve = std::make_unique<ServeProcess>(vault, std::vector<std::string>{"--port", "0"});
    auto port = serve->port();
    // A constructor cannot use the ASSERT macros, which return from the function. The failure is
    // recorded and `value_or(0)` avoids reading an empty port.
    EXPECT_TRUE(port) << serve->err();
    base = "http://127.0.0.1:" + std::to_string(port.value_or(0));
  }
};

TEST(RoutesBrowser, TheEditorLoadsWithItsDataAndItsOwnPolicy) {
  SKAV_REQUIRE_BROWSER();
  Served s;
  const TempDir& tmp = s.tmp;
  const std::string& base = s.base;
  // Reads the data the way a page script would, by parsing the element's text. Script cannot see
  // the headers of its own navigation, so the policy is taken from a second fetch of the same
  // address.
  const std::string editor = scenario_file(tmp, "editor.mjs", R"(
  const data = await page.evaluate(() => JSON.parse(document.getElementById("editor-data").textContent));
  const csp = await page.evaluate(() => fetch(location.href).then((r) => r.headers.get("content-security-policy")));
  return { content: data.content, slug: data.slug, ticket: data.ticket.length > 0, csp,
           owned: await page.evaluate(() => window.__owned === 1) };)");
  auto edit = open_in_browser({base + "/edit/tricky"}, {.wait_ms = 500, .scenario = editor});
  ASSERT_EQ(edit.size(), 1u);
  for (const std::string& e : edit[0].page_errors) ADD_FAILURE() << "editor: " << e;
  // Browsers report content policy violations on the console, so this also catches a policy that
  // blocks something the editor itself loads.
  for (const std::string& e : edit[0].console_errors) ADD_FAILURE() << "editor console: " << e;
  const json::Value& d = edit[0].scenario;
  // Fatal, because the lookups below need an object to search.
  ASSERT_EQ(d.kind(), json::Value::Kind::Object) << s.serve->err();
  EXPECT_EQ(member(d, "content")->as_string(), kTricky);
  EXPECT_EQ(member(d, "slug")->as_string(), "tricky");
  EXPECT_TRUE(member(d, "ticket")->as_bool());
  EXPECT_FALSE(member(d, "owned")->as_bool());
  EXPECT_EQ(member(d, "csp")->as_string(), web::kEditorCsp);
}

// When the page's socket says the document could not be loaded (and
// closes with 1011), the editor shows why and its Save writes nothing:
// the reader sees the notice, the button is off, and neither the button
// nor Ctrl-S sends a save.
TEST(RoutesBrowser, AnEditorWhoseDocumentCannotBeLoadedSaysWhyAndSavesNothing) {
  SKAV_REQUIRE_BROWSER();
  Served s;
  // The `JS` delimiter is needed because the reason text contains `)"`, which would end a plain
  // raw string. The socket route and the request listener are set before `goto`, so they cover the
  // whole load. `saveDoc()` is called directly since a disabled button ignores clicks, and the
  // final wait gives a stray PUT time to appear.
  const std::string refused = scenario_file(s.tmp, "refused.mjs", R"JS(
  const reason = "failed to load document: the page's file is gone (moved or deleted outside the editor)";
  await page.routeWebSocket(/\/ws\/edit\//, (ws) => {
    ws.send(JSON.stringify({ type: "error", message: reason }));
    ws.close({ code: 1011, reason });
  });
  const saves = [];
  page.on("request", (r) => { if (r.method() === "PUT") saves.push(r.url()); });
  await page.goto(target, { waitUntil: "load" });
  await page.waitForSelector(".skav-load-failed", { timeout: 15000 });
  const disabled = await page.evaluate(() => document.getElementById("save-btn").disabled);
  await page.evaluate(() => window.saveDoc());
  await page.locator(".cm-content").click();
  await page.keyboard.press("Control+s");
  await page.waitForTimeout(300);
  return { notice: await page.locator(".skav-load-failed").innerText(), disabled, saves };)JS");
  auto edit = open_in_browser({s.base + "/edit/tricky"}, {.wait_ms = 200, .scenario = refused});
  ASSERT_EQ(edit.size(), 1u);
  for (const std::string& e : edit[0].page_errors) ADD_FAILURE() << "editor: " << e;
  const json::Value& d = edit[0].scenario;
  ASSERT_EQ(d.kind(), json::Value::Kind::Object) << s.serve->err();
  // The notice drops the "failed to load document: " prefix of the socket's reason and puts the
  // rest between its own opening and closing sentences.
  EXPECT_EQ(member(d, "notice")->as_string(),
            "This page cannot be edited: the page's file is gone (moved or deleted outside the editor). Nothing will "
            "be saved.");
  EXPECT_TRUE(member(d, "disabled")->as_bool());
  EXPECT_TRUE(member(d, "saves")->as_array().empty()) << json::to_compact(d).value_or("");
  // Checks the file itself as well, independently of the requests the scenario counted.
  std::ifstream in(s.vault + "/Tricky.md", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kTricky);
}

TEST(RoutesBrowser, ThePrintViewRendersEveryScreenplayAndOpensThePrintDialog) {
  SKAV_REQUIRE_BROWSER();
  Served s;
  const TempDir& tmp = s.tmp;
  const std::string& base = s.base;

  // The init script replaces `window.print` before any page script runs, but only for later
  // navigations, hence the `goto`. The count restarts with the new document, and runs of
  // whitespace are collapsed so that layout does not affect the text compared.
  const std::string print = scenario_file(tmp, "print.mjs", R"(
  await page.addInitScript(() => { window.print = () => { window.__printed = (window.__printed || 0) + 1; }; });
  await page.goto(target, { waitUntil: "load" });
  await page.waitForFunction(() => window.__printed === 1, null, { timeout: 15000 });
  return page.evaluate(() => ({
    sections: [...document.querySelectorAll(".fountain-out")].map((o) => o.textContent.replace(/\s+/g, " ").trim()),
    title_pages: document.querySelectorAll(".fountain-out .title-page").length,
  }));)");
  auto printed = open_in_browser({base + "/_print"}, {.wait_ms = 100, .scenario = print});
  ASSERT_EQ(printed.size(), 1u);
  for (const std::string& e : printed[0].page_errors) ADD_FAILURE() << "print: " << e;
  const json::Value& p = printed[0].scenario;
  ASSERT_EQ(p.kind(), json::Value::Kind::Object);
  const auto& sections = member(p, "sections")->as_array();
  // Tricky.md is not a screenplay, so it adds no section.
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_NE(sections[0].as_string().find("FIELD"), std::string::npos) << sections[0].as_string();
  // A wikilink prints as its text.
  EXPECT_NE(sections[0].as_string().find("Wind. See Gardening and the beds."), std::string::npos)
      << sections[0].as_string();
  EXPECT_NE(sections[1].as_string().find("Big Night"), std::string::npos) << sections[1].as_string();
  // Only b.fountain opens with title fields, so one title page is drawn for two screenplays.
  EXPECT_EQ(member(p, "title_pages")->to_double(), 1.0);
}

// Single-user mode signs nobody in: the dashboard is the local user's, and
// none of its links leads to a sign-in page.
TEST(RoutesBrowser, TheSingleUserDashboardIsTheLocalUsers) {
  SKAV_REQUIRE_BROWSER();
  Served s;
  const TempDir& tmp = s.tmp;
  const std::string& base = s.base;

  // Property order matters here: `sign_out` counts the visible buttons before `icon` unhides one
  // to measure it. `icon` gives -1 with no button, 0 with no svg, and otherwise the drawn width,
  // so only a value above 0 passes.
  const std::string me = scenario_file(tmp, "me.mjs", R"(
  return page.evaluate(() => ({ heading: document.querySelector("main h1").textContent,
                                 links: [...document.querySelectorAll("main a")].map((a) => a.getAttribute("href")),
                                 sign_out: [...document.querySelectorAll("[data-skav-sign-out]")].filter((b) => !b.hidden).length,
                                 // The sidebar's sign-out icon, shown: drawn, not a glyph no font has.
                                 icon: (() => { const b = document.getElementById("skav-sign-out"); if (!b) return -1; b.hidden = false;
                                                const svg = b.querySelector(".skav-action-icon svg");
                                                return svg ? svg.getBoundingClientRect().width : 0; })() }));)");
  auto dash = open_in_browser({base + "/_me"}, {.wait_ms = 100, .scenario = me});
  ASSERT_EQ(dash.size(), 1u);
  for (const std::string& e : dash[0].page_errors) ADD_FAILURE() << "dashboard: " << e;
  for (const std::string& e : dash[0].console_errors) ADD_FAILURE() << "dashboard console: " << e;
  EXPECT_EQ(member(dash[0].scenario, "heading")->as_string(), "Local user");
  EXPECT_EQ(member(dash[0].scenario, "sign_out")->to_double(), 0.0);
  EXPECT_GT(member(dash[0].scenario, "icon")->to_double(), 0.0);
  for (const json::Value& link : member(dash[0].scenario, "links")->as_array()) {
    EXPECT_EQ(link.as_string().find("auth/"), std::string::npos) << link.as_string();
    EXPECT_EQ(link.as_string().find("passkey/"), std::string::npos) << link.as_string();
  }
}

}  // namespace
}  // namespace skav::testing
