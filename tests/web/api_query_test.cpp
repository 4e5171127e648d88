// The question routes in process: the search API (one hit per line, as
// the command line counts, prose only, offsets carried back through lower-casing, ranking, the cut,
// hidden pages), the reasoner behind POST /api/reason and the access
// explanation.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/json/value.hpp"
#include "web/api_fixture.hpp"

namespace skav::testing {
namespace {

using http::Method;

// Calls the search, reasoning and access-explanation routes in process and checks statuses, raw
// bodies and single JSON fields. A reply goes through `parsed`, is walked with `at`, and search
// results are flattened by `hits_of` into `Hit` values that compare as wholes. SearchVault writes
// a fixed set of pages that several tests count, so another "wombat" in any of them shifts
// expected totals. Tests that write further pages refresh the vault before asking. `at` gives
// references into the parsed reply, so a test that keeps such a reference also keeps the reply in
// a named variable.
json::Value parsed(const http::Response& r) {
  auto v = json::from_text<json::Value>(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

// A missing key yields one shared static null instead of a null pointer, so a wrong reply shows up
// in the expectation that reads it. The reference points into `v`: on a temporary it holds only
// until the end of the full expression.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* m = v.find(key);
  return m ? *m : null;
}

// The defaulted comparison covers all five fields. Line and column count from 1, and the column
// counts bytes of the page's source, not characters.
struct Hit {
  std::string page;
  std::uint64_t line, column;
  std::string context;
  std::string heading;
  friend bool operator==(const Hit&, const Hit&) = default;
};
// GoogleTest picks this up to print a hit in a failure message, also inside a vector.
std::ostream& operator<<(std::ostream& o, const Hit& h) {
  return o << h.page << ":" << h.line << ":" << h.column << " [" << h.context << "] #" << h.heading;
}

// Keeps the order of the reply, so tests can check ranking by index, and copies the strings, so
// the result may outlive a temporary reply.
std::vector<Hit> hits_of(const json::Value& reply) {
  std::vector<Hit> out;
  for (const json::Value& h : at(at(reply, "data"), "results").as_array()) {
    // A heading that is absent or null becomes an empty string; the two cases can't be told apart
    // in a Hit.
    const json::Value& heading = at(h, "heading");
    out.push_back({at(h, "page").as_string(), at(h, "line").as_u64(), at(h, "column").as_u64(),
                   at(h, "context").as_string(), heading.is_string() ? heading.as_string() : ""});
  }
  return out;
}

struct SearchVault : ApiVault {
  explicit SearchVault(bool collab) : ApiVault(collab) {
    vault.write("Alpha.md",
                "# Top\n\nwombat wombat and numbat\n\n```\nwombat in code\n```\n\n## Later\n\nwombat numbat.\n");
    vault.write("Sigma.md", "\xE1\xBA\x9E wombat\n");  // U+1E9E lowers to a shorter U+00DF
    // The hex escapes end before "toile" because "t" is no hex digit; a letter from a to f there
    // would be read as part of the escape.
    vault.write("Accents.md", "\xC3\xA9toile \xC3\x89toile\nA \xC3\x89toile\n");
    // Two pages with the same text get the same score, which leaves the path to decide their
    // order.
    vault.write("a-same.md", "kiwi\n");
    vault.write("b-same.md", "kiwi\n");
    vault.write("Marked.md",
                "## **Bold** [[Target|link]] <span class=x>here</span>\n\n"
                "A <span class=\"x\">dugong</span> sits<br>still\n");
    // The base class is constructed before these pages exist, so the refresh has to follow the
    // last write.
    refresh();
  }
  // The query is appended as it stands, so callers percent-encode it themselves, as in q=%20%20
  // for two spaces.
  http::Response search(const std::string& query, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return call(app(), {Method::Get, "/api/search?" + query, std::move(headers)});
  }
};

TEST(SearchApi, RefusesABlankQueryAndTheModesThisBuildLacks) {
  SearchVault v(false);
  for (const char* q : {"", "q=", "q=%20%20", "limit=3"}) {
    auto r = v.search(q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":"INVALID_REQUEST","message":"Missing or empty 'q' parameter"}})")
        << q;
  }
  // The two known modes get 503, while the unknown names further down, "Semantic" with a capital
  // among them, are answered as a search. Mode names are thus matched by exact case and an unknown
  // one is no error.
  for (const char* mode : {"semantic", "hybrid"}) {
    auto r = v.search(std::string("q=wombat&mode=") + mode);
    EXPECT_EQ(r.status, 503);
    // Searching backwards from position 0 can only match at the start, so this checks a prefix and
    // leaves the rest of the message free.
    EXPECT_EQ(
        at(at(parsed(r), "error"), "message").as_string().rfind("Semantic search requires the `semantic` feature.", 0),
        0u)
        << r.body;
  }
  for (const char* mode : {"Semantic", "fuzzy", "bm25"})
    EXPECT_EQ(v.search(std::string("q=wombat&mode=") + mode).status, 200) << mode;
  // Unlike an unknown mode, a limit that is no number is refused.
  EXPECT_EQ(v.search("q=wombat&limit=many").status, 400);
}

// A query the parser refuses is the asker's mistake: 400 with the
// parser's own message, in the envelope; a quoted one is searched.
TEST(SearchApi, AQueryTheParserRefusesIsABadRequest) {
  SearchVault v(false);
  struct Refused {
    const char* q;
    const char* message;
  };
  const char* const kFields =
      ". The fields a query can name are page_name (the exact page name) and body; to search for the text as it "
      "stands, put it in double quotes";
  for (const Refused& c :
       {Refused{"a:b", "Field does not exist: 'a'"},
        Refused{"https%3A%2F%2Fexample.org%2Fx", "Field does not exist: 'https'"},
        Refused{"path:notes", "The field 'path' is not indexed"}, Refused{"-wombat", "Only excluding terms given"}}) {
    auto r = v.search(std::string("q=") + c.q);
    EXPECT_EQ(r.status, 400) << c.q;
    std::string message = c.message;
    // The hint belongs only to messages that start with a capital "Field". "The field 'path' is
    // not indexed" starts with "The" and is expected without it.
    if (message.starts_with("Field")) message += kFields;
    // The message is pasted into the JSON unescaped, which works as long as no expected message
    // holds a double quote or a backslash.
    EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":"INVALID_QUERY","message":")" + message + "\"}}") << c.q;
  }
  EXPECT_EQ(v.search("q=%22https%3A%2F%2Fexample.org%2Fx%22").status, 200);
}

TEST(SearchApi, EveryLineWithAnOccurrenceInProseIsOneHit) {
  SearchVault v(false);
  // One of the two words is enough for a hit, since Sigma has only "wombat" and still counts. The
  // spaces around the query don't affect matching, yet the reply echoes them.
  auto reply = parsed(v.search("q=%20wombat%20numbat%20&limit=50"));
  EXPECT_EQ(at(at(reply, "data"), "query").as_string(), " wombat numbat ");
  // Sigma matches too, so its hit is filtered out before the exact comparison.
  std::vector<Hit> alpha;
  for (const Hit& h : hits_of(reply))
    if (h.page == "Alpha") alpha.push_back(h);
  // Both words of line 3, and the repeated one, give one hit at the first;
  // the code fence gives none.
  const std::vector<Hit> expected = {
      {"Alpha", 3, 1, "wombat wombat and numbat", "Top"},
      {"Alpha", 11, 1, "wombat numbat.", "Later"},
  };
  EXPECT_EQ(alpha, expected);
  EXPECT_EQ(at(at(reply, "data"), "total_matches").as_u64(), 3u) << "Alpha's two lines and Sigma's one";
}

TEST(SearchApi, OffsetsFollowThePageThroughLowerCasing) {
  SearchVault v(false);
  auto sigma = hits_of(parsed(v.search("q=wombat&limit=50")));
  // Without this flag the test would pass if Sigma were missing from the results, because the loop
  // would check nothing.
  bool seen = false;
  for (const Hit& h : sigma)
    if (h.page == "Sigma") {
      seen = true;
      // In the lowered text the sharp s takes two bytes, so "wombat" starts at column 4 there. The
      // reply must give 5, its place in the page as written.
      EXPECT_EQ(h.column, 5u) << "three bytes of the capital sharp s, then a space";
      EXPECT_EQ(h.context, "\xE1\xBA\x9E wombat");
    }
  EXPECT_TRUE(seen);
  auto accents = hits_of(parsed(v.search("q=%C3%A9toile")));
  ASSERT_EQ(accents.size(), 2u);
  EXPECT_EQ(std::pair(accents[0].line, accents[0].column), std::pair(1ul, 1ul));
  // This line has only the capital form, so the lower-case query must match across case. "A" and a
  // space take two bytes, hence column 3.
  EXPECT_EQ(std::pair(accents[1].line, accents[1].column), std::pair(2ul, 3ul));
}

// A hit's heading and snippet are what the reader sees: no Markdown, no
// HTML tags.
TEST(SearchApi, HeadingAndSnippetArePlainText) {
  SearchVault v(false);
  const auto hits = hits_of(parsed(v.search("q=dugong")));
  ASSERT_EQ(hits.size(), 1u) << ::testing::PrintToString(hits);
  // The column refers to the raw line while the snippet is stripped: "A " is 2 bytes and the
  // opening span tag 16, so "dugong" starts at 19. The br tag turns into a space, which keeps
  // "sits" and "still" apart.
  EXPECT_EQ(hits[0], (Hit{"Marked", 3, 19, "A dugong sits still", "Bold link here"}));
}

TEST(SearchApi, RanksByScoreThenPathAndCutsAfterCounting) {
  SearchVault v(false);
  auto same = parsed(v.search("q=kiwi"));
  // This reference points into `same`, which is why the reply has a name.
  const auto& results = at(at(same, "data"), "results").as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(at(results[0], "path").as_string(), "a-same.md");
  EXPECT_EQ(at(results[1], "path").as_string(), "b-same.md");
  EXPECT_EQ(at(results[0], "score").to_double(), at(results[1], "score").to_double());
  // A limit of 0 gives one result, just as 1 does. The total stays above 1 because matches are
  // counted before the cut.
  for (const char* limit : {"0", "1"}) {
    auto cut = parsed(v.search(std::string("q=wombat&limit=") + limit));
    EXPECT_EQ(at(at(cut, "data"), "results").as_array().size(), 1u) << limit;
    EXPECT_GT(at(at(cut, "data"), "total_matches").as_u64(), 1u) << limit;
  }
}

TEST(SearchApiCollab, AReaderNeverSeesAHiddenPageAndStillGetsTheLimit) {
  SearchVault v(true);
  // The hidden page is the best match; the reader's one hit comes from the next.
  v.vault.write("Xenolith.md", "# Xenolith\n\nquokka quokka quokka quokka quokka\n");
  v.vault.write("Zed.md", "# Zed\n\nOne quokka among many other words here and there.\n");
  v.refresh();
  const std::string reader = CollabVault::agent_token(kReaderPhrase, "reader-1");
  // With a limit of 1, cutting before hiding would spend the only place on Xenolith and leave the
  // reader with nothing. Hidden pages must drop out first.
  auto r = v.search("q=quokka&limit=1", {bearer(reader)});
  ASSERT_EQ(r.status, 200) << r.body;
  // Searching the whole body also catches the name in a path, heading or snippet.
  EXPECT_EQ(r.body.find("Xenolith"), std::string::npos) << r.body;
  const auto hits = hits_of(parsed(r));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page, "Zed");
  // The total leaves out the hidden page too; a 2 here would tell the reader that another match
  // exists.
  EXPECT_EQ(at(at(parsed(r), "data"), "total_matches").as_u64(), 1u);
  const std::string admin = CollabVault::agent_token(kAdminPhrase, "admin-1");
  // Shows that Xenolith really ranks first for someone who may see it. Without this, the reader's
  // result could come from ranking alone.
  EXPECT_EQ(hits_of(parsed(v.search("q=quokka&limit=1", {bearer(admin)})))[0].page, "Xenolith");
  EXPECT_EQ(v.search("q=dugong").status, 401);
}

TEST(ReasonApi, ReasonsOverTheVaultAndTheCallersOwnText) {
  ApiVault v(false);
  v.vault.write("Birds.md", "# Birds\n\n```tvl\n(given (bird tweety))\n(normally r1 (bird ?x) (flies ?x))\n```\n");
  v.refresh();
  auto reason = [&](const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The headers are taken by value, so the content type can be added to whatever the caller
    // passed.
    headers.emplace_back("Content-Type", "application/json");
    return call(v.app(), {Method::Post, "/api/reason", std::move(headers), body});
  };
  auto plain = reason("{}");
  ASSERT_EQ(plain.status, 200) << plain.body;
  // The x in the raw string delimiter is needed because the text itself contains a closing
  // parenthesis followed by a double quote.
  EXPECT_NE(plain.body.find(R"x("literal":"flies(tweety)")x"), std::string::npos) << plain.body;
  EXPECT_EQ(plain.body.find("<api-query>"), std::string::npos);
  EXPECT_EQ(reason(R"({"query":"   "})").body, plain.body) << "a blank text adds no block";
  // Only the fact about polly comes from the caller; the rule r1 comes from Birds.md. The
  // conclusion therefore needs both sources in one run of the reasoner.
  auto own = reason(R"x({"query":"(given (bird polly))"})x");
  ASSERT_EQ(own.status, 200);
  EXPECT_NE(own.body.find(R"x("literal":"flies(polly)")x"), std::string::npos);
  EXPECT_NE(own.body.find(R"("path":"<api-query>")"), std::string::npos) << own.body;
  // The caller's own text that does not parse is refused with the parser's
  // message and line, and what the field takes; nothing is reasoned.
  struct Refused {
    const char* body;
    const char* says;
  };
  for (const Refused& c : {Refused{R"x({"query":"(given (bird"})x", "TVL parse error at line 1: "},
                           Refused{R"x({"query":"(given (bird polly))\n(given"})x", "at line 2"},
                           Refused{R"x({"query":"flies(tweety)"})x", "The query takes TVL statements"},
                           Refused{R"x({"query":"(flies tweety)"})x", "Unknown keyword: flies"}}) {
    auto r = reason(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    const json::Value reply = parsed(r);
    EXPECT_EQ(at(reply, "ok").as_bool(), false) << r.body;
    EXPECT_EQ(at(at(reply, "error"), "code").as_string(), "INVALID_QUERY") << r.body;
    EXPECT_NE(at(at(reply, "error"), "message").as_string().find(c.says), std::string::npos) << r.body;
    EXPECT_EQ(reply.find("data"), nullptr) << r.body;
  }
  // The framework's refusals come first.
  EXPECT_EQ(call(v.app(), {Method::Post, "/api/reason", {}, "{}"}).status, 415);
  EXPECT_EQ(reason("{nope").status, 400);
}

TEST(ReasonApiCollab, OnlyAdministratorsMayAsk) {
  ApiVault v(true);
  // An empty token sends no Authorization header at all. That gives 401 for an unknown caller,
  // against 403 for a known one without the role.
  auto ask = [&](const std::string& token) {
    std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
    if (!token.empty()) h.push_back(bearer(token));
    return call(v.app(), {Method::Post, "/api/reason", h, "{}"});
  };
  EXPECT_EQ(ask("").status, 401);
  auto reader = ask(CollabVault::agent_token(kReaderPhrase, "reader-1"));
  EXPECT_EQ(reader.status, 403);
  EXPECT_EQ(reader.body,
            R"({"ok":false,"error":{"code":"ACL_DENIED","message":"admin role required for /api/reason"}})");
  EXPECT_EQ(ask(CollabVault::agent_token(kAdminPhrase, "admin-1")).status, 200);
  EXPECT_EQ(ask(CollabVault::agent_token(kOwnerPhrase, "owner-1")).status, 200);
}

TEST(AclExplain, ExplainsGrantsAndDenialsOfTheCallersOwnAccess) {
  ApiVault v(false);
  const std::string reader = CollabVault::agent_token(kReaderPhrase, "reader-1");
  auto explain = [&](const std::string& query, bool signed_in = true) {
    std::vector<std::pair<std::string, std::string>> h;
    if (signed_in) h.push_back(bearer(reader));
    return call(v.app(), {Method::Get, "/api/acl/explain?" + query, h});
  };
  EXPECT_EQ(explain("page=public", false).status, 401) << "a caller is needed in every mode";

  auto read = parsed(explain("page=public"));
  const json::Value& d = at(read, "data");
  EXPECT_EQ(at(d, "decision").as_string(), "allowed");
  EXPECT_EQ(at(d, "tag").as_string(), "+d");
  EXPECT_EQ(at(d, "user_id").as_string(), "reader-1");
  EXPECT_EQ(at(d, "action").as_string(), "read");
  EXPECT_EQ(at(at(d, "proof_trace").as_array()[0], "rule_label").as_string(), "r-default-read");
  EXPECT_EQ(d.find("why_not"), nullptr);

  // The page is asked for with a capital here and in lower case above.
  auto edit = parsed(explain("page=Public&action=edit"));
  const json::Value& e = at(edit, "data");
  EXPECT_EQ(at(e, "decision").as_string(), "denied");
  EXPECT_EQ(at(e, "page").as_string(), "Public") << "the page as asked";
  // A denial carries `why_not` and no `proof_trace`; a grant is the other way round.
  EXPECT_EQ(e.find("proof_trace"), nullptr);
  // The rule is looked up by its label, so its position among the reasons doesn't matter, and the
  // flag fails the test if it is absent.
  bool scoped = false;
  for (const json::Value& w : at(e, "why_not").as_array())
    if (at(w, "rule_label").as_string() == "r-scoped-edit") {
      scoped = true;
      EXPECT_EQ(at(at(w, "blockers").as_array()[0], "blocker_type").as_string(), "failed_body");
      EXPECT_EQ(at(at(w, "blockers").as_array()[0], "explanation").as_string(), "precondition not provable");
    }
  EXPECT_TRUE(scoped) << edit.find("data");

  // Actions are matched by exact case, and the refusal quotes the value as sent.
  auto wrong = explain("page=public&action=Edit");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(
      wrong.body,
      R"({"ok":false,"error":{"code":"INVALID_ACTION","message":"action must be 'read' or 'edit', got 'Edit'"}})");
  EXPECT_EQ(explain("action=read").status, 400) << "page is required";
  // The explanation judges the rules, not whether the page exists, so an unknown page gets an
  // ordinary decision.
  EXPECT_EQ(at(at(parsed(explain("page=no-such-page")), "data"), "decision").as_string(), "allowed");
}

TEST(AclExplain, AProhibitionComesFirstAmongTheModalConclusions) {
  // The prohibition is added as a fact after the base policy and names the same user and page as
  // the request.
  const std::string policy = std::string(kHiddenPolicy) + "(given (forbidden (edit \"reader-1\" \"public\")))\n";
  ApiVault v(true, policy);
  auto r = call(v.app(), {Method::Get,
                          "/api/acl/explain?page=public&action=edit",
                          {bearer(CollabVault::agent_token(kReaderPhrase, "reader-1"))}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The parsed body outlives the references into it.
  const auto body = parsed(r);
  const auto& deontic = at(at(body, "data"), "deontic");
  ASSERT_TRUE(deontic.is_array()) << r.body;
  ASSERT_FALSE(deontic.as_array().empty()) << r.body;
  // Matching on the raw text with its opening bracket fixes the position: the prohibition has to
  // be the first element of the array.
  EXPECT_NE(r.body.find(R"x("deontic":[{"modality":"[F]","predicate":"edit")x"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace skav::testing
