// The route records read by the framework's extractors: the refusals'
// statuses and exact texts, with the path of the failing value.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/extract.hpp"
#include "web/routes/records.hpp"

namespace skav::web {
namespace {

// Builds requests in memory and hands them to the JSON, query and form extractors, then checks
// either the record read or the refusal's status and exact text. No server runs: json_request and
// query_request fill in just the parts of a request that an extractor is tested on. Most refusals
// are tables of input and expected answer, walked by one loop. An empty type here leaves the
// Content-Type header out altogether, which is how a request without a type is made.
http::Request json_request(std::string body, std::string type = "application/json") {
  http::Request r;
  r.method = http::Method::Post;
  if (!type.empty()) r.headers.set("Content-Type", type);
  r.body = std::move(body);
  return r;
}

// What a case compares: a status of 0 with an empty text stands for a request that was accepted.
struct Refusal {
  int status = 0;
  std::string text;
};

// Reduces a result for a record of type T to a plain Refusal, so that one table can hold cases for
// different records. A request accepted by mistake gives status 0, which matches no expected
// status and so fails its case.
template <class T>
Refusal refusal_of(const http::Extracted<T>& r) {
  if (r) return {};
  return {r.error().status, r.error().text};
}

// In the table below this prefix goes with 422, for JSON whose shape does not fit the record, and
// kMalformed goes with 400, for text that cannot be read as one whole JSON value.
constexpr std::string_view kMismatch = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kMalformed = "Failed to parse the request body as JSON: ";

TEST(JsonBody, RefusesWithTheStatusAndTextOfEachFault) {
  struct Case {
    std::string what;
    Refusal got;
    int status;
    std::string text;
  };
  // The column is where reading stopped, counted from 1. In {"role":"editor","expiry_hours":-1}
  // the digit of -1 is character 34. A missing field is noticed at the closing brace: column 33
  // for the entry without a role. A list where a string belongs is refused at the colon before it,
  // column 25, with the bracket not yet counted. The path names the failing value, as in
  // permissions[0].scope, and is left out when the record itself is at fault. The last body is one
  // byte over the limit of 2,097,152.
  const std::vector<Case> cases = {
      {"negative expiry",
       refusal_of(http::json_body<CreateInviteRequest>(json_request(R"({"role":"editor","expiry_hours":-1})"))), 422,
       std::string(kMismatch) + "expiry_hours: invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {"scope 7",
       refusal_of(http::json_body<SavePermissionsRequest>(
           json_request(R"({"permissions":[{"user_id":"ann","role":"reader","scope":7}]})"))),
       422,
       std::string(kMismatch) +
           "permissions[0].scope: invalid type: integer `7`, expected a string at line 1 column 58"},
      {"missing role",
       refusal_of(http::json_body<SavePermissionsRequest>(json_request(R"({"permissions":[{"user_id":"ann"}]})"))), 422,
       std::string(kMismatch) + "permissions[0]: missing field `role` at line 1 column 33"},
      {"missing challenge", refusal_of(http::json_body<RecoverRequest>(json_request(R"({"user_id":"ann"})"))), 422,
       std::string(kMismatch) + "missing field `challenge_response` at line 1 column 17"},
      {"empty body", refusal_of(http::json_body<RecoverRequest>(json_request(""))), 400,
       std::string(kMalformed) + "EOF while parsing a value at line 1 column 0"},
      {"trailing", refusal_of(http::json_body<RevokeInviteRequest>(json_request(R"({"nonce":"n1"} x)"))), 400,
       std::string(kMalformed) + "trailing characters at line 1 column 16"},
      {"empty array", refusal_of(http::json_body<PasskeyApiRequest>(json_request("[]"))), 422,
       std::string(kMismatch) +
           "invalid length 0, expected struct PasskeyApiRequest with 1 element at line 1 column 2"},
      {"two in array", refusal_of(http::json_body<PasskeyApiRequest>(json_request(R"(["ann","bob"])"))), 400,
       std::string(kMalformed) + "trailing characters at line 1 column 8"},
      {"duplicate",
       refusal_of(http::json_body<PasskeyApiRequest>(json_request(R"({"user_id":"ann","user_id":"bob"})"))), 422,
       std::string(kMismatch) + "duplicate field `user_id` at line 1 column 26"},
      {"pages list",
       refusal_of(http::json_body<CreateInviteRequest>(json_request(R"({"role":"reader","pages":["a"]})"))), 422,
       std::string(kMismatch) + "pages: invalid type: sequence, expected a string at line 1 column 25"},
      {"permissions all",
       refusal_of(
           http::json_body<SavePermissionsRequest>(json_request(R"({"remove_user":"bob","permissions":"all"})"))),
       422,
       std::string(kMismatch) + "permissions: invalid type: string \"all\", expected a sequence at line 1 column 40"},
      {"text/plain", refusal_of(http::json_body<RecoverRequest>(json_request("{}", "text/plain"))), 415,
       "Expected request with `Content-Type: application/json`"},
      {"no type", refusal_of(http::json_body<RecoverRequest>(json_request("{}", ""))), 415,
       "Expected request with `Content-Type: application/json`"},
      {"too large", refusal_of(http::json_body<RecoverRequest>(json_request(std::string(2'097'153, ' ')))), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  // The extractors already ran while the table was built, so this loop only compares, and one
  // failing case does not hide the others.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.status, c.status) << c.what;
    EXPECT_EQ(c.got.text, c.text) << c.what;
  }
}

// The lenient side of the same records: an unknown field is skipped whatever it nests, an array of
// one element fills the one-field record by position, and optional fields may be absent or null.
TEST(JsonBody, ReadsWhatTheRecordsAccept) {
  auto p = http::json_body<PasskeyApiRequest>(json_request(R"({"user_id":"ann","extra":[1,{"x":null}]})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user_id, "ann");
  EXPECT_EQ(http::json_body<PasskeyApiRequest>(json_request(R"(["ann"])")).value().user_id, "ann");
  auto invite = http::json_body<CreateInviteRequest>(json_request(R"({"role":"editor"})"));
  ASSERT_TRUE(invite);
  EXPECT_FALSE(invite->pages);
  EXPECT_FALSE(invite->expiry_hours);
  EXPECT_TRUE(http::json_body<SavePermissionsRequest>(json_request("{}")));
  EXPECT_TRUE(http::json_body<ApiReasonRequest>(json_request(R"({"query":null})")));
  // Parameters after the type, letter case and a +json suffix make no difference to the type
  // check.
  for (const char* type : {"application/json; charset=utf-8", "APPLICATION/JSON", "application/merge-patch+json"})
    EXPECT_TRUE(http::json_body<ApiReasonRequest>(json_request("{}", type))) << type;
  // Exactly the limit is read.
  std::string big = "{}" + std::string(2'097'152 - 2, ' ');
  EXPECT_TRUE(http::json_body<ApiReasonRequest>(json_request(big)));
}

// A json::Value takes any shape, so depth is the only thing that can fail here: 127 nested arrays
// are read and 128 are refused as malformed, with 400 and not 422.
TEST(JsonBody, FreeFormValuesNestToTheLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(http::json_body<json::Value>(json_request(nested(127))));
  auto deep = http::json_body<json::Value>(json_request(nested(128)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().status, 400);
  // Only part of the text is checked here, so the prefix and position are left open.
  EXPECT_NE(deep.error().text.find("recursion limit exceeded"), std::string::npos);
}

// The query is given still percent-encoded and without its question mark.
http::Request query_request(std::string query) {
  http::Request r;
  r.query = std::move(query);
  return r;
}

TEST(Query, RefusesDuplicatesMissingKeysAndBadIntegers) {
  struct Case {
    std::string query;
    std::string text;
  };
  const std::string prefix = "Failed to deserialize query string: ";
  // Every fault in a query is a 400, unlike the 422 of a JSON body. An integer must be digits
  // after at most one plus: %205 decodes to a space and a 5, and the space is not trimmed. The
  // last value is 2 to the power 64, one more than the target type holds.
  const std::vector<Case> cases = {
      {"q=wiki&q=links", "duplicate field `q`"},
      {"q=x&limit=ten", "limit: invalid digit found in string"},
      {"limit=", "limit: cannot parse integer from empty string"},
      {"limit=-1", "limit: invalid digit found in string"},
      {"limit=5.0", "limit: invalid digit found in string"},
      {"limit=+", "limit: invalid digit found in string"},
      {"limit=%205", "limit: invalid digit found in string"},
      {"limit=++5", "limit: invalid digit found in string"},
      {"limit=18446744073709551616", "limit: number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = http::query<SearchParams>(query_request(c.query));
    // Stops at an accepted query, because the error read below exists only on a refusal.
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().status, 400) << c.query;
    EXPECT_EQ(r.error().text, prefix + c.text) << c.query;
  }
  auto acl = http::query<AclExplainParams>(query_request("action=read"));
  ASSERT_FALSE(acl);
  EXPECT_EQ(acl.error().text, prefix + "missing field `page`");
}

// An absent key and an empty value differ: q= gives an empty string, while a query without q gives
// no value.
TEST(Query, DecodesValuesAsForms) {
  struct Case {
    std::string query;
    std::optional<std::string> q;
    std::optional<std::uint64_t> limit;
  };
  // A plus in text becomes a space, yet limit=+5 reads as 5, just as limit=%2B5 does. Broken
  // escapes such as %ZZ and %4 stay as written, and the byte FF, which is not valid UTF-8, becomes
  // the three bytes of the replacement character. Keys are case-sensitive, so Q is an unknown key
  // and is ignored, as are empty pairs between ampersands.
  const std::vector<Case> cases = {
      {"limit=+5", std::nullopt, 5},
      {"limit=%2B5", std::nullopt, 5},
      {"limit=007", std::nullopt, 7},
      {"limit=18446744073709551615", std::nullopt, 18446744073709551615ull},
      {"q=%20%20", "  ", std::nullopt},
      {"q=a+b", "a b", std::nullopt},
      {"q=%ZZ", "%ZZ", std::nullopt},
      {"q=%", "%", std::nullopt},
      {"q=%4", "%4", std::nullopt},
      {"q=", "", std::nullopt},
      {"Q=x", std::nullopt, std::nullopt},
      {"&&q=x&&unknown=%FF&", "x", std::nullopt},
      {"q=%FF", "\xEF\xBF\xBD", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = http::query<SearchParams>(query_request(c.query));
    ASSERT_TRUE(r) << c.query << ": " << r.error().text;
    EXPECT_EQ(r->q, c.q) << c.query;
    EXPECT_EQ(r->limit, c.limit) << c.query;
  }
  // The page alone is enough; action is the optional one of the two.
  auto acl = http::query<AclExplainParams>(query_request("page=Home"));
  ASSERT_TRUE(acl);
  EXPECT_FALSE(acl->action);
}

TEST(Form, ChecksTheTypeThenReadsTheBody) {
  auto form_request = [](std::string body, std::string type) {
    http::Request r;
    r.method = http::Method::Post;
    r.headers.set("Content-Type", type);
    r.body = std::move(body);
    return r;
  };
  // The same body is accepted below under the form type, so the type alone causes this 415.
  auto wrong = http::form<RecoveryFormData>(form_request("name=a&mnemonic=b", "application/json"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, 415);
  EXPECT_EQ(wrong.error().text, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
  EXPECT_TRUE(http::form<RecoveryFormData>(
      form_request("name=a&mnemonic=b", "application/x-www-form-urlencoded; charset=utf-8")));
  // A missing form field is a 422, where a missing query key is a 400.
  auto missing = http::form<AcceptForm>(form_request("token=t", "application/x-www-form-urlencoded"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 422);
  EXPECT_EQ(missing.error().text, "Failed to deserialize form body: missing field `name`");
  // With an unknown key only, the refusal names a single missing field, user_id.
  auto first = http::form<RecoveryConfirmForm>(form_request("x=1", "application/x-www-form-urlencoded"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "Failed to deserialize form body: missing field `user_id`");
  // One byte over the limit. The body also lacks the form's fields, but its size decides the
  // answer.
  auto big = http::form<AcceptForm>(form_request(std::string(2'097'153, 'a'), "application/x-www-form-urlencoded"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().status, 413);
}

}  // namespace
}  // namespace skav::web
