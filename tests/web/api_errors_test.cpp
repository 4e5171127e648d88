// Every JSON route answers a failure in one envelope, with the status of
// the failure's kind: a table of routes against good input, a request that
// does not parse, a value of the wrong type, a missing one, a page that is
// not there and a caller who may not ask.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/json/value.hpp"
#include "web/api_fixture.hpp"

namespace skav::testing {
namespace {

using http::Method;

// Sends requests through the whole application in process and checks the status, headers and JSON
// body of each answer. The table test turns every Row into one request, picks a bearer token by
// `who`, and looks into the envelope only for rows that name an error code. The other tests send a
// comment under a signed-in session and try unknown paths below /api/ in a vault under git. Each
// test builds its own vault, so nothing passes between tests, while the requests inside one test
// share its vault and run in order.
struct Row {
  const char* shape;  // good, syntax, type, missing, not found, forbidden
  Method method;
  std::string target;
  std::string body;
  const char* who;  // "admin", "reader" or "" (nobody)
  int status;
  const char* code;  // empty for a success
};

// All rows run against one vault in collaborative mode. The rows that expect 200 only read or ask
// a question, so the pages stay the same for the rows after them.
TEST(ApiErrors, EveryJsonRouteAnswersOneEnvelopeWithTheStatusOfTheKind) {
  ApiVault v(true);
  // Must come before the next line: `rev-parse HEAD` needs a commit, and the history rows need the
  // git handle that this sets.
  v.init_git();
  // git ends its output with a newline; keeping the first 40 characters leaves the bare hash,
  // which is pasted into JSON bodies below.
  const std::string start = git(v.vault.root(), {"rev-parse", "HEAD"}).substr(0, 40);
  const std::string admin = CollabVault::agent_token(kAdminPhrase, "admin-1");
  const std::string reader = CollabVault::agent_token(kReaderPhrase, "reader-1");
  // One shape can stand for several statuses. A wrong type inside a JSON body is 422, while a bad
  // value in a query string is 400. "forbidden" is 401 when nobody is calling and 403 when a known
  // reader lacks the right. The reader's `{}` to /api/reason gets 403, so the right is asked
  // before the body is judged. Xenolith exists but is hidden from the reader, and so answers the
  // same 404 as a page that does not exist.
  const std::vector<Row> rows = {
      {"good", Method::Get, "/api/search?q=quokka", "", "admin", 200, ""},
      {"syntax", Method::Get, "/api/search?q=quokka&limit=abc", "", "admin", 400, "INVALID_REQUEST"},
      {"type", Method::Get, "/api/search?q=quokka&limit=-1", "", "admin", 400, "INVALID_REQUEST"},
      {"missing", Method::Get, "/api/search", "", "admin", 400, "INVALID_REQUEST"},
      {"forbidden", Method::Get, "/api/search?q=quokka", "", "", 401, "INVALID_TOKEN"},

      {"good", Method::Post, "/api/reason", R"x({"query":"(given (bird polly))"})x", "admin", 200, ""},
      {"syntax", Method::Post, "/api/reason", R"x({"query":"(given (bird"})x", "admin", 400, "INVALID_QUERY"},
      {"syntax", Method::Post, "/api/reason", R"({"query":)", "admin", 400, "INVALID_REQUEST"},
      {"type", Method::Post, "/api/reason", R"({"query":5})", "admin", 422, "INVALID_REQUEST"},
      {"failed run", Method::Post, "/api/reason", R"x({"query":"(normally r2 (p ?x) (q ?y))"})x", "admin", 500,
       "INTERNAL_ERROR"},
      {"forbidden", Method::Post, "/api/reason", "{}", "reader", 403, "ACL_DENIED"},

      {"good", Method::Get, "/api/pages/Public", "", "reader", 200, ""},
      {"syntax", Method::Put, "/api/pages/Public", "\xFF\xFE", "admin", 400, "INVALID_REQUEST"},
      {"not found", Method::Get, "/api/pages/nosuch", "", "admin", 404, "NOT_FOUND"},
      {"not found", Method::Get, "/api/pages/Xenolith", "", "reader", 404, "NOT_FOUND"},
      {"missing", Method::Put, "/api/pages/nosuch", "text", "admin", 404, "NOT_FOUND"},
      {"forbidden", Method::Put, "/api/pages/Public", "text", "reader", 403, "ACL_DENIED"},
      {"forbidden", Method::Get, "/api/pages/Public", "", "", 401, "INVALID_TOKEN"},

      {"missing", Method::Get, "/api/acl/explain", "", "reader", 400, "INVALID_REQUEST"},
      {"type", Method::Get, "/api/acl/explain?page=Public&action=Edit", "", "reader", 400, "INVALID_ACTION"},

      {"good", Method::Get, "/api/history/diff?from=HEAD&to=HEAD", "", "admin", 404, "NOT_FOUND"},
      {"missing", Method::Get, "/api/history/diff?to=HEAD", "", "admin", 400, "INVALID_REQUEST"},
      {"syntax", Method::Get, "/api/history?limit=x", "", "admin", 400, "INVALID_REQUEST"},
      {"missing", Method::Post, "/api/history/restore", R"({"commit":"","slug":"Public"})", "admin", 400,
       "INVALID_REQUEST"},
      {"type", Method::Post, "/api/history/restore", R"({"commit":5,"slug":"Public"})", "admin", 422,
       "INVALID_REQUEST"},
      {"not found", Method::Post, "/api/history/restore", R"({"commit":")" + start + R"(","slug":"nosuch"})", "admin",
       404, "NOT_FOUND"},
      {"not found", Method::Post, "/api/history/restore",
       R"({"commit":"0000000000000000000000000000000000000000","slug":"Public"})", "admin", 404, "NOT_FOUND"},
      {"forbidden", Method::Post, "/api/history/restore", R"({"commit":")" + start + R"(","slug":"Public"})", "reader",
       403, "ACL_DENIED"},
  };
  for (const Row& row : rows) {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    // `who` is a C string: comparing through string_view compares characters, where a plain ==
    // would compare addresses. An empty `who` matches neither line, and the request goes out
    // without Authorization.
    if (std::string_view(row.who) == "admin") headers.push_back(bearer(admin));
    if (std::string_view(row.who) == "reader") headers.push_back(bearer(reader));
    const http::Response r = call(v.app(), {row.method, row.target, headers, row.body});
    // All rows pass through the same checks, so a failure has to carry its own row: shape, target,
    // both bodies.
    const std::string what = std::string(row.shape) + " " + row.target + " " + row.body + ": " + r.body;
    EXPECT_EQ(r.status, row.status) << what;
    // A success row ends here, with only its status checked, because the data differs from route
    // to route.
    if (std::string_view(row.code).empty()) continue;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json") << what;
    auto reply = json::from_text<json::Value>(r.body);
    // ASSERT where the lines below dereference the result, EXPECT where they do not. A failed
    // ASSERT leaves the whole test, so the rows after it are not tried.
    ASSERT_TRUE(reply && reply->is_object()) << what;
    ASSERT_TRUE(reply->find("ok") && reply->find("ok")->is_bool()) << what;
    EXPECT_FALSE(reply->find("ok")->as_bool()) << what;
    EXPECT_EQ(reply->find("data"), nullptr) << what;
    const json::Value* error = reply->find("error");
    ASSERT_TRUE(error && error->is_object()) << what;
    ASSERT_TRUE(error->find("code") && error->find("code")->is_string()) << what;
    EXPECT_EQ(error->find("code")->as_string(), row.code) << what;
    ASSERT_TRUE(error->find("message") && error->find("message")->is_string()) << what;
    // The wording of a message is left open; it only has to be there and not be empty.
    EXPECT_FALSE(error->find("message")->as_string().empty()) << what;
  }
}

// An editor cannot leave a comment on a page nobody wrote: nothing is kept
// for it.
TEST(ApiErrors, ACommentOnAMissingPageIsNotFoundAndKeepsNothing) {
  ApiVault v(true);
  const std::string session = v.sign_in("admin-1");
  // The cookie names the session and the CSRF token is the one held for that same session, so both
  // have to come from one sign_in.
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "application/json"},
      {"Cookie", "skav_session=" + session},
      {"X-CSRF-Token", *v.state->sessions->csrf_token(session)}};
  const http::Response missing = call(v.app(), {Method::Post, "/api/comments/nosuch", headers, R"({"text":"hello"})"});
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_NE(missing.body.find(R"("code":"NOT_FOUND")"), std::string::npos) << missing.body;
  EXPECT_FALSE(std::filesystem::exists(v.vault.root() + "/.skav/comments/nosuch.json"));
  // Public exists, so this request gets past the missing page, and the number given for `text` is
  // what is refused.
  const http::Response typed = call(v.app(), {Method::Post, "/api/comments/Public", headers, R"({"text":5})"});
  EXPECT_EQ(typed.status, 422);
  EXPECT_NE(typed.body.find(R"({"ok":false,"error":{"code":"INVALID_REQUEST")"), std::string::npos) << typed.body;
}

// A path under /api/ that no route holds is the API's to answer, for every
// method: the envelope's 404, or its 405 with Allow where the path takes
// other methods; nothing is written or committed. A page of a vault folder
// named api/ keeps its page address, the one with the trailing slash.
TEST(ApiErrors, AnUnknownApiPathIsAnsweredByTheApiAndWritesNothing) {
  // Single-user mode: no request here carries a token, and a 401 would hide the 404 and 405 under
  // test.
  ApiVault v(false);
  // Written before init_git so that the first commit holds it, and followed by refresh so that the
  // page index knows it; otherwise /api/search/ below would have no page to show.
  v.vault.write("api/search.md", "# Search notes\n\nHow the quokka search reads.\n");
  v.init_git();
  v.refresh();
  const std::string head = v.last_commit("%H");
  // `allow` is compared with the whole header, so the order of the methods counts. A row without
  // one also proves that no non-empty Allow is sent.
  const struct {
    Method method;
    std::string target;
    int status;
    const char* allow;  // empty: no Allow
  } cases[] = {
      {Method::Get, "/api/nosuch", 404, ""},
      {Method::Get, "/api/", 404, ""},
      {Method::Get, "/api/history/nosuch", 404, ""},
      {Method::Get, "/api/comments/", 404, ""},
      {Method::Head, "/api/nosuch", 404, ""},
      {Method::Put, "/api/nosuch", 404, ""},
      {Method::Put, "/api%2Fnosuch", 404, ""},
      {Method::Post, "/api/nosuch", 404, ""},
      {Method::Delete, "/api/nosuch", 404, ""},
      {Method::Patch, "/api/nosuch/deeper", 404, ""},
      {Method::Patch, "/api/pages", 405, "GET,HEAD"},
      {Method::Post, "/api/search", 405, "GET,HEAD"},
      {Method::Patch, "/api/pages/Public", 405, "GET,HEAD,PUT,DELETE"},
  };
  for (const auto& c : cases) {
    // Every method carries the same text. If a PUT fell through to the page save route, that text
    // would end up in api/nosuch.md, which is checked after the loop.
    const http::Response r = call(v.app(), {c.method, c.target, {{"Content-Type", "text/markdown"}}, "text"});
    const std::string what = std::string(http::method_name(c.method)) + " " + c.target + ": " + r.body;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json") << what;
    EXPECT_EQ(r.headers.get("Allow").value_or(""), c.allow) << what;
    // An answer to HEAD has no body, so only its status and headers can be checked.
    if (c.method == Method::Head) continue;
    const char* code = c.status == 404 ? "NOT_FOUND" : "METHOD_NOT_ALLOWED";
    // The closing quote is part of the prefix, so a longer code that merely begins the same way
    // does not pass.
    EXPECT_TRUE(r.body.starts_with(std::string(R"({"ok":false,"error":{"code":")") + code + "\"")) << what;
  }
  EXPECT_FALSE(std::filesystem::exists(v.vault.root() + "/api/nosuch.md"));
  EXPECT_EQ(v.last_commit("%H"), head) << "nothing was committed";

  // The page of the vault's api/ folder, at its address.
  const http::Response page = call(v.app(), {Method::Get, "/api/search/"});
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("How the quokka search reads."), std::string::npos);
  // Without the slash the path is the API's.
  const http::Response api = call(v.app(), {Method::Get, "/api/search?q=quokka"});
  EXPECT_EQ(api.status, 200);
  EXPECT_TRUE(api.body.starts_with(R"({"ok":true)")) << api.body;
}

}  // namespace
}  // namespace skav::testing
