// The MCP handler over a small vault: the answers to each method, the tool
// cases of argument decoding and of the tools' own edges, the page
// resources, and the tools' pages and links beside the command line's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "commands/vault_fixture.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"
#include "mcp/state.hpp"
#include "mcp/tools.hpp"
#include "search_index/index.hpp"
#include "support/search_shards.hpp"
#include "user/delegate.hpp"
#include "user/profile.hpp"
#include "vault/reindex.hpp"
#include "vault/vault.hpp"

namespace skav {
namespace {

// Reads one JSON value and requires r.finish() after it, so text left over behind the value fails
// as well as malformed JSON. The check is an EXPECT because a function that returns a value can't
// use ASSERT: on bad input the test is marked failed and goes on with whatever v holds.
json::Value parse(std::string_view text) {
  json::Reader r(text);
  json::Value v;
  EXPECT_TRUE(json::read_value(r, v) && r.finish()) << text;
  return v;
}

// Two JSON values are compared through this text in most tests below, rather than directly, so a
// mismatch prints both sides in a form that can be read line by line.
std::string pretty(const json::Value& v) {
  json::Writer w(json::Layout::Pretty);
  json::write_value(w, v);
  return w.take();
}

// What a tools/call result carries: its one text item and its isError flag. An answer that is a
// JSON-RPC error has no result and so can't be held here; tests of those use request() and look at
// the error member.
struct ToolText {
  std::string text;
  bool is_error = false;
};

// The fixture of the handler tests. gtest constructs a new object for each test, so every test has
// its own v_ and server_, and one that rewrites, deletes or swaps page files does not change what
// the next one loads.
class McpHandlerTest : public ::testing::Test {
 protected:
  // Writes the pages, loads them, builds the search index from the loaded file list, opens it and
  // makes the server, in that order, since each step reads what the one before it left. The ten
  // pages are counted by later tests: the resource list must have ten entries and similar at
  // threshold 64 must give ten results, so adding a page here means changing those numbers.
  void SetUp() override {
    // Gives the graph its cases: a link to a page, a link to a name with no page, a link with an
    // alias, and an embed of a heading. The missing target is what makes the command line's check
    // end with status 1 later on.
    v_.write("Index.md", "# Index\n\nSee [[Food]], [[Missing]] and [[Alpha|the first]].\n\n![[foobar#Part]]\n");
    v_.write("Alpha.md", "# Alpha\n\nBack to [[Index]].\n");
    // Shares its name with Alpha.md once case is ignored. This pair is behind the refusals that
    // say a name fits 2 pages and ask for a path, and it is why pages in these tests are sometimes
    // named as "sub/alpha".
    v_.write("sub/alpha.md", "# lower alpha\n");
    v_.write("Food.md", "# Food\n\nCarrots [[foobar]].\n");
    v_.write("foobar.md", "# foobar\n\n## Part\n\nThe foobar part.\n");
    // The name holds "foo" inside it, so it must turn up among the suggestions for the page "foo"
    // beside Food and foobar. No page links here, which makes it the unreachable target of the
    // path case, and its text is one of the two that contain "garden".
    v_.write("Buffoon.md", "# Buffoon\n\nA garden clown.\n");
    v_.write("My Page.md", "My page text.\n");
    // Blank lines first, a leading space and a CRLF in the middle: the snippet for "garden" must
    // still hold the whole line "b and the garden", although the line break before it is not a
    // plain line feed.
    v_.write("Snippet.md", "\n\n a\r\nb and the garden\n");
    // Three fences of which one counts. The first is closed and says only tvl; the second has a
    // further word on its opening line; the third is never closed. So the bird facts are reasoned
    // over, while the cat and the fish must not appear among the conclusions.
    v_.write("Rules.md",
             "# Rules\n\n```tvl\n(given (bird tweety))\n  (normally r1 (bird ?x) (flies ?x))\n```\n\n ```tvl rules\n"
             "(given (cat tom))\n```\n\n```torvane\n(given (fish nemo))\n");
    v_.write("Other.md", "# Other\n\n```tvl\n(given (dog rex))\n```\n");
    auto loaded = vault::load({.dir = v_.root(), .log = [](std::string_view) {}});
    ASSERT_TRUE(loaded) << loaded.error().report();
    auto shared = std::make_shared<vault::LoadedVault>(std::move(*loaded));
    shared->finish_cache_write();
    ASSERT_TRUE(vault::rebuild_search_index(shared->root, shared->files));
    auto index = search_index::open_existing(shared->root);
    // The result is tested at two levels, first that opening did not fail and then that an index
    // came back, because the line below takes **index without looking again.
    ASSERT_TRUE(index && *index);
    server_.emplace(
        mcp::make_state(shared, std::make_shared<const search_index::SearchIndex>(std::move(**index)), "stdio"));
  }

  // The answer to one request line, parsed.
  json::Value answer(std::string_view line) {
    // The parser gives back either a message to handle or, when the line is refused, a ready
    // reply. Both are turned into a JSON value here, so a test can treat a refusal by the parser
    // and an answer by the server alike. A line that gets no answer fails the test, so
    // notifications have to call handle() themselves.
    auto parsed = mcp::jsonrpc::parse(line);
    if (!parsed.message) return parse(parsed.reply);
    auto out = server_->handle(*parsed.message);
    EXPECT_TRUE(out) << line;
    return out ? parse(*out) : json::Value();
  }

  // The method is put between quotes and the params are pasted in as they are, so params must
  // already be JSON text. The id is 7 in every request made this way, and tests that compare a
  // whole answer count on that number.
  json::Value request(std::string_view method, std::string_view params = "{}") {
    return answer(R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + R"(","params":)" +
                  std::string(params) + "}");
  }

  // For calls that are expected to reach a tool result, successful or not. A JSON-RPC error fails
  // the test here, with the whole answer printed. The name is not escaped and the arguments must
  // be JSON text.
  ToolText call(std::string_view name, std::string_view args) {
    const json::Value a =
        request("tools/call", R"({"name":")" + std::string(name) + R"(","arguments":)" + std::string(args) + "}");
    const json::Value* result = a.find("result");
    EXPECT_TRUE(result) << pretty(a);
    // EXPECT_TRUE does not leave the function, so without this return the next line would go
    // through a null pointer. An empty ToolText lets the test go on and report its other checks.
    if (!result) return {};
    const auto& content = result->find("content")->as_array();
    EXPECT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].find("type")->as_string(), "text");
    return {content[0].find("text")->as_string(), result->find("isError")->as_bool()};
  }

  // A successful tool's value, checked to be written as the pretty form
  // of itself: two-space indentation, sorted keys, no final line feed.
  json::Value value(std::string_view name, std::string_view args) {
    const ToolText t = call(name, args);
    EXPECT_FALSE(t.is_error) << t.text;
    json::Value v = parse(t.text);
    EXPECT_EQ(pretty(v), t.text);
    EXPECT_NE(t.text.back(), '\n');
    return v;
  }

  // Runs the command line over the same vault as the server, so the two outputs can be set side by
  // side. The status is the exit status the caller expects: check ends with 1 when it has
  // something to report, and its callers pass 1 for that.
  std::string cli_json(std::vector<std::string> args, int status = 0) {
    const testing::Run r = v_.json(std::move(args));
    EXPECT_EQ(r.status, status) << r.err;
    return r.out;
  }

  // Declared before server_, so it is destroyed after it: the server goes while the vault it was
  // made from still exists.
  testing::Vault v_;
  // Optional because the server needs the loaded state, which SetUp makes only after the fixture
  // has been constructed.
  std::optional<mcp::McpServer> server_;
};

// The version the client asks for differs from the one in the answer: the server states its own
// and does not echo the request. The result is compared whole, so an added capability, a reworded
// instruction or a new server version has to be entered here too.
TEST_F(McpHandlerTest, InitializeAnswersTheServerInformation) {
  const json::Value a = request("initialize", R"({"protocolVersion":"2024-11-05","capabilities":{}})");
  EXPECT_EQ(pretty(*a.find("result")), pretty(parse(R"({
    "capabilities": {"resources": {}, "tools": {}},
    "instructions": "Use the available tools to query vault pages, search, traverse links, and check vault health.",
    "protocolVersion": "2025-06-18",
    "serverInfo": {"name": "skav-mcp", "version": "0.6.1"}})")));
}

TEST_F(McpHandlerTest, CatalogueHoldsNineToolsWithTheirSchemas) {
  // The cursor means nothing to the server: the answer must equal that of a request without one,
  // and it holds no nextCursor, so a client gets the whole catalogue at once.
  const json::Value first = request("tools/list", R"({"cursor":"abc"})");
  EXPECT_EQ(pretty(first), pretty(request("tools/list")));
  const json::Value& result = *first.find("result");
  EXPECT_FALSE(result.find("nextCursor"));
  const auto& tools = result.find("tools")->as_array();
  // An ASSERT, because the code below reads tools by position, up to tools[8].
  ASSERT_EQ(tools.size(), 9u);
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.find("name")->as_string());
    EXPECT_EQ(pretty(*t.find("annotations")), pretty(parse(R"({"openWorldHint":false,"readOnlyHint":true})")));
  }
  // The order counts as well as the names. The schema checks that follow take entries by index, so
  // 4 is path, 5 is similar, 7 is status and 8 is reason; putting a tool in the middle shifts
  // them.
  EXPECT_EQ(names, (std::vector<std::string>{"get", "search", "links", "backlinks", "path", "similar", "check",
                                             "status", "reason"}));
  auto schema = [&](std::size_t i) { return pretty(*tools[i].find("inputSchema")); };
  // The raw string needs a delimiter of its own, here j. The description "Maximum hops (1-20)"
  // ends in a parenthesis followed by a quote, which would close a plain raw string in the middle
  // of the schema.
  EXPECT_EQ(schema(4), pretty(parse(R"j({"properties": {
      "from": {"description": "Source page", "type": "string"},
      "max_depth": {"default": 10, "description": "Maximum hops (1-20)", "type": "integer"},
      "to": {"description": "Target page", "type": "string"}},
    "required": ["from", "to"], "type": "object"})j")));
  // A tool without arguments still has a schema: an object with no properties, and no "required"
  // member at all rather than an empty list.
  EXPECT_EQ(schema(7), pretty(parse(R"({"properties": {}, "type": "object"})")));
  EXPECT_EQ(schema(8), pretty(parse(R"j({"properties": {
      "files": {"default": [], "description": "Page names to scope reasoning to (empty = all)",
                "items": {"type": "string"}, "type": "array"},
      "query": {"default": "", "description": "TVL query to evaluate", "type": "string"}},
    "type": "object"})j")));
  // Only the query has to be given; threshold and limit have defaults, which the tests of wrong
  // arguments below make use of.
  EXPECT_EQ(*tools[5].find("inputSchema")->find("required"), parse(R"(["query"])"));
  EXPECT_EQ(tools[1].find("description")->as_string(), "Full-text search over vault pages via Xapian.");
}

TEST_F(McpHandlerTest, OtherMethodsGetTheirFixedAnswers) {
  struct Case {
    std::string method;
    std::string answer;  // the result, or the error
  };
  // Methods with nothing to offer but an empty list get that list, while the last three are
  // refused with JSON-RPC's method-not-found code and the method's own name as the message.
  const std::vector<Case> cases = {
      {"ping", R"({"result":{}})"},
      {"prompts/list", R"({"result":{"prompts":[]}})"},
      {"resources/templates/list", R"({"result":{"resourceTemplates":[]}})"},
      {"completion/complete", R"({"result":{"completion":{"values":[]}}})"},
      {"prompts/get", R"({"error":{"code":-32601,"message":"prompts/get"}})"},
      {"logging/setLevel", R"({"error":{"code":-32601,"message":"logging/setLevel"}})"},
      {"tasks/list", R"({"error":{"code":-32601,"message":"tasks/list"}})"},
  };
  for (const Case& c : cases) {
    // A case states only its result or error. The two members every answer has are added here,
    // with the id 7 that request() sends, so the comparison covers the entire answer.
    json::Value want = parse(c.answer);
    want["jsonrpc"] = "2.0";
    want["id"] = 7;
    EXPECT_EQ(pretty(request(c.method)), pretty(want)) << c.method;
  }
}

TEST_F(McpHandlerTest, ProtocolRefusals) {
  struct Case {
    std::string line;
    int code;
    std::string message_start;
    // True where the answer's id must be null because no single request could be read from the
    // line. The batch shows the difference: an id of 1 stands inside the array, yet the answer has
    // null, while the lone request with the wrong protocol version gets its id back.
    bool null_id;
  };
  // The 130 nested arrays are balanced and so well-formed JSON, yet they must be refused as a
  // parse error: depth alone is enough. A call with a "task" member is refused before the tool
  // runs, and the code depends on the name: -32602 for status, which exists, and -32603 for a tool
  // that does not.
  const std::vector<Case> cases = {
      {"{bad", -32700, "Parse error", true},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", -32600, "Invalid Request", true},
      {std::string(130, '[') + std::string(130, ']'), -32700, "Parse error", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get","arguments":[1]}})", -32602,
       "Invalid params", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status","task":{}}})", -32602,
       "Tool does not support task-based invocation", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope","task":{}}})", -32603,
       "Task processing not implemented", false},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600, "Invalid Request", false},
  };
  for (const Case& c : cases) {
    const json::Value a = answer(c.line);
    const json::Value* e = a.find("error");
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->find("code")->to_double(), c.code) << c.line;
    // rfind with position 0 can match only at the very start, which makes this a prefix test. What
    // follows the prefix, such as the parser's own detail, is left open.
    EXPECT_EQ(e->find("message")->as_string().rfind(c.message_start, 0), 0u) << e->find("message")->as_string();
    EXPECT_EQ(a.find("id")->is_null(), c.null_id) << c.line;
  }
  // Notifications and answers to requests get no answer.
  for (std::string_view line :
       {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", R"({"jsonrpc":"2.0","id":3,"result":{}})"}) {
    // These lines go to handle() directly, since answer() would fail the test for the empty result
    // that is wanted here.
    auto parsed = mcp::jsonrpc::parse(line);
    ASSERT_TRUE(parsed.message) << line;
    EXPECT_FALSE(server_->handle(*parsed.message)) << line;
  }
}

// Each row is one call that must give a tool result, never a JSON-RPC error, since call() fails on
// those. Many rows are about naming: case is ignored when one page fits, a name that fits two
// pages is refused with both paths, and a path settles which one is meant.
TEST_F(McpHandlerTest, ToolCases) {
  struct Case {
    std::string tool;
    std::string args;
    std::string text;  // the whole error text, or a part of a success
    bool is_error;
  };
  // Some rows turn on their numbers or their order of checks. The threshold 4294967306 is 2^32 +
  // 10 and must come back as 10, what its low 32 bits hold. A max_depth of 0 still reaches the
  // page itself in 0 hops. A blank query with mode "semantic" gets the message about the query, so
  // that check comes before the one on the mode. The mode "SEMANTIC" is not taken for "semantic":
  // it searches and is echoed back.
  const std::vector<Case> cases = {
      {"Get", R"({"page":"Index"})", "Unknown tool: Get", true},
      {"", "{}", "Unknown tool: ", true},
      {"get", R"({"page":""})", "page not found: ; did you mean: Alpha, Buffoon, Food, Index, My Page", true},
      {"get", R"({"page":"foo"})", "page not found: foo; did you mean: Buffoon, Food, foobar", true},
      {"get", R"({"page":"zzz"})", "page not found: zzz (no suggestions)", true},
      // Every page is named by its path, ".md" included, even a root page
      // whose name another folder's page shares.
      {"get", R"({"page":"Index.md"})", R"("page": "Index")", false},
      {"get", R"({"page":"Alpha.md"})", R"("content": "# Alpha\n\nBack to [[Index]].\n")", false},
      {"get", R"({"page":"sub/alpha.md"})", R"("content": "# lower alpha\n")", false},
      {"get", R"({"page":"index"})", R"("page": "Index")", false},
      {"get", R"({"page":"alpha"})",
       "invalid parameter: 'alpha' names 2 pages: Alpha.md, sub/alpha.md \u2014 give the path", true},
      {"get", R"({"page":"Alpha"})",
       "invalid parameter: 'Alpha' names 2 pages: Alpha.md, sub/alpha.md \u2014 give the path", true},
      {"get", R"({"page":"sub/alpha"})", R"("content": "# lower alpha\n")", false},
      {"links", R"({"page":"ALPHA"})",
       "invalid parameter: 'ALPHA' names 2 pages: Alpha.md, sub/alpha.md \u2014 give the path", true},
      {"backlinks", R"({"page":"alpha"})",
       "invalid parameter: 'alpha' names 2 pages: Alpha.md, sub/alpha.md \u2014 give the path", true},
      {"path", R"({"from":"Index","to":"alpha"})",
       "invalid parameter: 'alpha' names 2 pages: Alpha.md, sub/alpha.md \u2014 give the path", true},
      {"search", R"({"query":"   "})", "invalid parameter: query must not be empty", true},
      {"search", R"({"query":"  ","mode":"semantic"})", "invalid parameter: query must not be empty", true},
      {"search", R"({"query":"garden","mode":"semantic"})", "feature not available: semantic and hybrid", true},
      {"search", R"({"query":"garden","mode":"hybrid"})", "feature not available: ", true},
      {"search", R"({"query":"garden","mode":"SEMANTIC"})", R"("mode": "SEMANTIC")", false},
      {"search", R"({"query":"garden","mode":""})", R"("mode": "fulltext")", false},
      {"search", R"({"query":"garden"})", R"("snippet": "b and the garden")", false},
      {"similar", R"({"query":" "})", "invalid parameter: query must not be empty", true},
      {"similar", R"({"query":"alpha","threshold":4294967306})", R"("threshold": 10)", false},
      {"path", R"({"from":"nothing","to":"neither"})", "page not found: nothing (no suggestions)", true},
      {"path", R"({"from":"Index","to":"Buffoon"})", R"("reachable": false)", false},
      {"path", R"({"from":"Index","to":"index","max_depth":0})", R"("hops": 0)", false},
      {"path", R"({"from":"sub/alpha","to":"SUB/ALPHA"})", R"("to": "alpha")", false},
      {"path", R"({"from":"Index","to":"foobar","max_depth":99999999999})", R"("hops": 1)", false},
      {"check", R"({"category":"ORPHANS"})", R"("stats": {)", false},
      {"check", R"({"category":""})", R"("ambiguous_links": 0)", false},
      {"backlinks", R"({"page":"foobar"})", R"("context": null)", false},
      {"status", R"({"anything":1})", R"("reindex": "not yet supported")", false},
  };
  for (const Case& c : cases) {
    const ToolText t = call(c.tool, c.args);
    EXPECT_EQ(t.is_error, c.is_error) << c.tool << " " << c.args << ": " << t.text;
    // An error must equal the expected text in full, except where the row gives only part of it: a
    // text ending in a space, a list of suggestions, or the message on semantic and hybrid search.
    // A success is searched for the text instead. back() needs at least one character, so no row
    // may leave its text empty.
    if (c.is_error && c.text.back() != ' ' && c.text.find("did you mean:") == std::string::npos &&
        c.text.find("semantic and hybrid") == std::string::npos)
      EXPECT_EQ(t.text, c.text) << c.tool << " " << c.args;
    else EXPECT_NE(t.text.find(c.text), std::string::npos) << c.tool << " " << c.args << ": " << t.text;
    // Every successful row is also held to the pretty form, as value() does for the other tests,
    // because the rows here go through call().
    if (!t.is_error) {
      const json::Value v = parse(t.text);
      EXPECT_EQ(pretty(v), t.text) << c.tool << " " << c.args;
    }
  }
}

// An argument left out, of another type, negative, fractional or with an
// exponent is refused as invalid params naming it (a limit takes its
// default); null stands for left out.
TEST_F(McpHandlerTest, WrongOrMissingArgumentsAreInvalidParams) {
  struct Case {
    std::string tool;
    std::string args;
    std::string message;
  };
  // Begins with the closing quote of the argument's name, since it is joined to a text that stops
  // inside it: "Invalid params: argument 'max_depth" plus this gives "argument 'max_depth' must be
  // a non-negative integer".
  const std::string kCount = "' must be a non-negative integer";
  // Follows a message about an unknown field and tells the caller which fields there are. A pasted
  // web address shows the need for it: the colon makes "https" read as a field name, though the
  // caller only meant text.
  const std::string kFields =
      ". The fields a query can name are page_name (the exact page name) and body; to search for the text as it "
      "stands, put it in double quotes";
  // A null argument gets the same message as one left out, and not the one about a wrong type. For
  // arrays a single wrong item is enough: the number after "Rules" refuses the whole files
  // argument instead of being skipped.
  const std::vector<Case> cases = {
      {"get", "{}", "Invalid params: missing required argument 'page'"},
      {"get", R"({"page":null})", "Invalid params: missing required argument 'page'"},
      {"get", R"({"page":7})", "Invalid params: argument 'page' must be a string"},
      {"links", "{}", "Invalid params: missing required argument 'page'"},
      {"backlinks", R"({"page":["Index"]})", "Invalid params: argument 'page' must be a string"},
      {"path", R"({"from":"Index"})", "Invalid params: missing required argument 'to'"},
      {"path", R"({"from":"Index","to":"Food","max_depth":-1})", "Invalid params: argument 'max_depth" + kCount},
      {"search", "{}", "Invalid params: missing required argument 'query'"},
      {"search", R"({"query":"garden","mode":3})", "Invalid params: argument 'mode' must be a string"},
      // A query the parser refuses, with its message.
      {"search", R"({"query":"a:b"})", "Invalid params: Field does not exist: 'a'" + kFields},
      {"search", R"({"query":"https://example.org/x"})", "Invalid params: Field does not exist: 'https'" + kFields},
      {"search", R"({"query":"-garden"})", "Invalid params: Only excluding terms given"},
      {"similar", R"({"query":"x","threshold":-1})", "Invalid params: argument 'threshold" + kCount},
      {"similar", R"({"query":"x","threshold":"3"})", "Invalid params: argument 'threshold" + kCount},
      {"similar", R"({"threshold":3})", "Invalid params: missing required argument 'query'"},
      {"check", R"({"category":true})", "Invalid params: argument 'category' must be a string"},
      {"reason", R"({"files":"Other"})", "Invalid params: argument 'files' must be an array of strings"},
      {"reason", R"({"files":["Rules",3]})", "Invalid params: argument 'files' must be an array of strings"},
      {"reason", R"({"query":{}})", "Invalid params: argument 'query' must be a string"},
  };
  // The rows are sent with request() and not call(), because a refusal is a JSON-RPC error here
  // and call() insists on a result.
  for (const Case& c : cases) {
    const json::Value a = request("tools/call", R"({"name":")" + c.tool + R"(","arguments":)" + c.args + "}");
    ASSERT_TRUE(a.find("error")) << c.tool << " " << c.args << ": " << pretty(a);
    EXPECT_EQ(a.find("error")->find("code")->to_double(), -32602) << c.tool << " " << c.args;
    EXPECT_EQ(a.find("error")->find("message")->as_string(), c.message) << c.tool << " " << c.args;
  }
  // With threshold 64 similar admits every page, so its count is the limit
  // it used; null is the default 20, which caps nothing among ten pages.
  EXPECT_EQ(value("similar", R"({"query":"x","threshold":64,"limit":null})").find("count")->as_u64(), 10u);
  // The limits 2 and 0 show both sides of the rule: 2 is used as given, while 0 is raised to 1, so
  // that a search or a similar call with results shows at least one of them.
  EXPECT_EQ(value("similar", R"({"query":"x","threshold":64,"limit":2})").find("count")->as_u64(), 2u);
  EXPECT_EQ(value("similar", R"({"query":"x","threshold":64,"limit":0})").find("count")->as_u64(), 1u);
  // Two pages hold the word "garden", Buffoon and Snippet, so a count of 1 comes from the raised
  // limit and not from the lack of a second hit.
  EXPECT_EQ(value("search", R"({"query":"garden","limit":0})").find("count")->as_u64(), 1u);
  // A limit that is no count takes the default and is clamped, never refused.
  for (const char* limit : {R"("5")", "-1", "1e30", "5.0", "1e1", "true"}) {
    // Ten results mean that the default of 20 was used. Had "5" or 5.0 been taken as five there
    // would be 5 results, and had -1 been raised to the least limit there would be 1.
    EXPECT_EQ(
        value("similar", std::string(R"({"query":"x","threshold":64,"limit":)") + limit + "}").find("count")->as_u64(),
        10u)
        << limit;
    EXPECT_TRUE(value("search", std::string(R"({"query":"garden","limit":)") + limit + "}").find("count")) << limit;
  }
  // A query that does not parse is the caller's mistake: invalid params with
  // the parser's message and line.
  for (const char* q : {"(given (mouse", "mouse(jerry)", "(mouse jerry)"}) {
    // The text is built by hand because the query has to be quoted as JSON. The opening part
    // leaves two objects open, the arguments and the params; the "}}" in the request below closes
    // both.
    std::string args = R"({"name":"reason","arguments":{"query":)";
    json::append_quoted(args, q);
    const json::Value a = request("tools/call", args + "}}");
    ASSERT_TRUE(a.find("error")) << q << ": " << pretty(a);
    EXPECT_EQ(a.find("error")->find("code")->to_double(), -32602) << q;
    EXPECT_NE(a.find("error")->find("message")->as_string().find("TVL parse error at line 1"), std::string::npos)
        << pretty(a);
  }
  // An empty mode is treated as if it had been left out, and the answer names the mode that was
  // really used.
  EXPECT_EQ(value("search", R"({"query":"garden","mode":""})").find("mode")->as_string(), "fulltext");
  // Arguments the tool does not know are ignored. The transport is the text SetUp handed to
  // make_state.
  EXPECT_EQ(value("status", R"({"anything":"at all"})").find("transport")->as_string(), "stdio");
}

// One table over the tools: a good call is a result, a call whose
// arguments do not parse or do not fit is JSON-RPC invalid params, and a
// page that is not there, a tool the token does not grant or a name that
// is no tool is an error result.
TEST_F(McpHandlerTest, EveryToolAnswersItsFailuresInOneForm) {
  // The three ways a call can end: a result with isError false, a JSON-RPC error with code -32602,
  // or a result with isError true. The line between the last two is whether the arguments
  // themselves were wrong or the call was well formed but could not be served.
  enum class Form { result, invalid_params, error_result };
  struct Row {
    const char* shape;
    std::string tool, args;
    Form form;
    // A part of the text or of the error message that must be found, not the whole of it.
    const char* says;
    // False sends the call with the claims below, which grant another tool. The other rows pass no
    // claims at all, and then no tool is held back.
    bool granted = true;
  };
  // Two calls fail on the same kind of name yet look alike to a client: a page that does not exist
  // and a tool that does not, "Get" with a capital, are both error results. The rows with a TVL
  // query use x as raw string delimiter, since the query ends in a parenthesis and a quote.
  const std::vector<Row> rows = {
      {"good", "get", R"({"page":"Index"})", Form::result, "\"page\": \"Index\""},
      {"good", "reason", R"x({"query":"(given (mouse jerry))"})x", Form::result, "mouse(jerry)"},
      {"syntax", "reason", R"x({"query":"(given (mouse"})x", Form::invalid_params, "TVL parse error at line 1"},
      {"type", "get", R"({"page":7})", Form::invalid_params, "argument 'page' must be a string"},
      {"type", "search", R"({"query":"garden","limit":-1})", Form::result, "\"count\""},
      {"missing", "links", "{}", Form::invalid_params, "missing required argument 'page'"},
      {"not found", "backlinks", R"({"page":"nosuch"})", Form::error_result, "page not found: nosuch"},
      {"not found", "Get", R"({"page":"Index"})", Form::error_result, "Unknown tool: Get"},
      {"forbidden", "get", R"({"page":"Index"})", Form::error_result, "is not permitted by this token", false},
  };
  user::delegate::DelegateClaims claims;
  claims.iss = "k";
  // Only search is granted, so the last row's call to get must be refused, although the page
  // exists and the same call succeeds in the first row.
  claims.tools = {"search"};
  for (const Row& row : rows) {
    auto parsed = mcp::jsonrpc::parse(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + row.tool +
                                      R"(","arguments":)" + row.args + "}}");
    ASSERT_TRUE(parsed.message);
    const auto out = server_->handle(*parsed.message, row.granted ? nullptr : &claims);
    ASSERT_TRUE(out);
    const json::Value a = parse(*out);
    const std::string what = std::string(row.shape) + " " + row.tool + " " + row.args + ": " + *out;
    if (row.form == Form::invalid_params) {
      ASSERT_TRUE(a.find("error")) << what;
      // An answer has either an error or a result. Both forms check that the other member is
      // missing, so a handler that filled in both would fail.
      EXPECT_EQ(a.find("result"), nullptr) << what;
      EXPECT_EQ(a.find("error")->find("code")->to_double(), -32602) << what;
      EXPECT_NE(a.find("error")->find("message")->as_string().find(row.says), std::string::npos) << what;
      continue;
    }
    ASSERT_TRUE(a.find("result")) << what;
    EXPECT_EQ(a.find("error"), nullptr) << what;
    const json::Value& result = *a.find("result");
    EXPECT_EQ(result.find("isError")->as_bool(), row.form == Form::error_result) << what;
    const std::string& text = result.find("content")->as_array().at(0).find("text")->as_string();
    EXPECT_NE(text.find(row.says), std::string::npos) << what;
  }
}

// Only Rules and Other have blocks that count, so naming both, in any case, must give the same
// conclusions as naming no page. That makes the unrestricted run the measure for the restricted
// ones.
TEST_F(McpHandlerTest, ReasonReadsTheFencedBlocksOfTheNamedPages) {
  // Turns each conclusion into one text, such as "flies(tweety) +d", and sorts them, so that two
  // runs can be compared without depending on the order in which the reasoner reports.
  auto conclusions = [&](std::string_view args) {
    std::vector<std::string> out;
    const json::Value v = value("reason", args);
    if (!v.find("conclusions")) return out;
    for (const auto& c : v.find("conclusions")->as_array())
      out.push_back(c.find("literal")->as_string() + " " + c.find("conclusion_type")->as_string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Only ```tvl and ```torvane fences count, a fence with more on its line
  // opens nothing, and an unclosed block is dropped.
  const auto all = conclusions("{}");
  // The marks tell how a literal was reached. dog(rex) is a given fact and is reported as +D;
  // flies(tweety) comes from a "normally" rule and is looked for as +d. A given fact gets both
  // marks, as the mouse query below shows.
  EXPECT_NE(std::find(all.begin(), all.end(), "flies(tweety) +d"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "dog(rex) +D"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "cat(tom) +D"), all.end());
  EXPECT_EQ(std::find(all.begin(), all.end(), "fish(nemo) +D"), all.end());
  // A name that finds no page is skipped.
  EXPECT_EQ(conclusions(R"({"files":["Rules","other"]})"), all);
  const auto one = conclusions(R"({"files":["rules","nothing-here"]})");
  // Limiting the files must take the other page's facts out as well as keep the named page's facts
  // in, so both are checked.
  EXPECT_EQ(std::find(one.begin(), one.end(), "dog(rex) +D"), one.end());
  EXPECT_NE(std::find(one.begin(), one.end(), "bird(tweety) +D"), one.end());
  // The list holds a name but no page fits it. The run then has the query as its only input and
  // gives the two conclusions of that one fact; it must not fall back to all pages, as an empty
  // list does.
  const auto query = conclusions(R"j({"files":["nothing"],"query":"(given (mouse jerry))"})j");
  EXPECT_EQ(query, (std::vector<std::string>{"mouse(jerry) +D", "mouse(jerry) +d"}));
  EXPECT_TRUE(value("reason", R"({"files":["nothing"]})").find("conclusions")->as_array().empty());
  // Counts the pages that gave a block, Rules and Other, and not the ten pages of the vault.
  EXPECT_EQ(value("reason", "{}").find("summary")->find("source_file_count")->as_u64(), 2u);
}

TEST(McpTools, ExtractsFencedBlocksWithTheirLines) {
  std::vector<types::TvlBlock> blocks;
  mcp::tools::extract_tvl_blocks("P", "d/P.md", "x\r\n  ```tvl  \r\n  (given a)\r\n\n```\n```tvl rules\n(b)\n```\n",
                                 blocks);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].start_line, 2u);
  EXPECT_EQ(blocks[0].end_line, 5u);
  EXPECT_EQ(blocks[0].content, "  (given a)\n");
  EXPECT_EQ(blocks[0].source_file, "d/P.md");
  EXPECT_EQ(blocks[0].source_page, "P");
}

// Letters, digits and the four marks - _ . ~ stay as they are and all other bytes become a percent
// sign with two capital hex digits. The escape goes by bytes, not characters: the é is two bytes
// in UTF-8 and so gives %C3%A9.
TEST(McpServer, PageUrisEscapeAllButUnreservedBytes) {
  EXPECT_EQ(mcp::server::page_uri("My Page"), "skav://vault/pages/My%20Page");
  EXPECT_EQ(mcp::server::page_uri("caf\xC3\xA9"), "skav://vault/pages/caf%C3%A9");
  EXPECT_EQ(mcp::server::page_uri("a-Z_0.~"), "skav://vault/pages/a-Z_0.~");
}

// What a socket thread may answer: from memory or with one read of a page
// the index names.
TEST_F(McpHandlerTest, OnlyAnswersFromMemoryOrOnePageReadAreAtHand) {
  // Hides the fixture's call(): this one only writes the request line and sends nothing. A page is
  // passed to every tool, also to those that take none, which does not matter here because unknown
  // arguments are ignored.
  const auto call = [](std::string_view tool, std::string_view page = "Food") {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + std::string(tool) +
           R"(","arguments":{"page":")" + std::string(page) + R"("}}})";
  };
  const auto request = [](std::string_view method) {
    return R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"("})";
  };
  const auto read = [](std::string_view uri) {
    return R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":")" + std::string(uri) + R"("}})";
  };
  // The heading and line feeds come on top of kAtHandPageBytes, so the file is over the limit. It
  // is rewritten after SetUp has loaded the vault, so the length that decides is the one the file
  // has now, not the one it had when it was loaded.
  v_.write("Buffoon.md", "# Buffoon\n\n" + std::string(mcp::tools::kAtHandPageBytes, 'a') + "\n");
  // The flag says whether an answer takes little work, not whether the call succeeds. That is why
  // malformed calls, a foreign address and an unknown method are all true, while a page that does
  // not exist is false: finding suggestions for it means going over all the names.
  const std::pair<std::string, bool> cases[] = {
      {call("get"), true},
      {call("get", "Buffoon"), false},  // a long page is read on the pool
      {call("get", "my page"), true},
      {call("get", "Missing"), false},       // suggestions scan every name
      {call("get", "Alpha"), false},         // two files share it: a scan for the hint
      {call("get", "sub/alpha.md"), false},  // a path scans the page list
      {call("links"), true},
      {call("backlinks"), true},
      {call("backlinks", "Missing"), false},
      {call("search"), false},
      {call("path"), false},
      {call("similar"), false},
      {call("check"), false},
      {call("status"), false},
      {call("reason"), false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})", true},  // refused at once
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get","arguments":{}}})", true},
      {request("initialize"), true},
      {request("ping"), true},
      {request("tools/list"), true},
      {read("skav://vault/pages/My%20Page"), true},
      {read("skav://vault/pages/Missing"), false},
      {read("file:///etc/passwd"), true},  // refused at once
      {request("resources/read"), true},
      {request("resources/list"), false},  // grows with the vault
      {request("no/such/method"), true},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true},
  };
  for (const auto& [text, at_hand] : cases) {
    const mcp::jsonrpc::Parsed parsed = mcp::jsonrpc::parse(text);
    ASSERT_TRUE(parsed.message) << text;
    EXPECT_EQ(server_->answers_at_hand(*parsed.message), at_hand) << text;
  }
}

// The list shows each page under its name, and two of the ten are called the same but for case,
// Alpha and alpha. Reading accepts more than the listed form: another case, or the path of the
// file.
TEST_F(McpHandlerTest, ResourcesListAndRead) {
  const json::Value listed = request("resources/list");
  const auto& list = listed.find("result")->find("resources")->as_array();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(pretty(list[0]), pretty(parse(R"({"description":"Vault page: Alpha","mimeType":"text/markdown",
      "name":"Alpha","uri":"skav://vault/pages/Alpha"})")));
  // Byte order: capitals first.
  EXPECT_EQ(list[9].find("name")->as_string(), "foobar");

  auto read = [&](std::string_view uri) { return request("resources/read", R"({"uri":")" + std::string(uri) + "\"}"); };
  const json::Value ok = read("skav://vault/pages/my%20page");
  const auto& content = ok.find("result")->find("contents")->as_array();
  ASSERT_EQ(content.size(), 1u);
  // The answer gives the address in the page's own spelling, not in the one the client sent, so a
  // client that asked for "my%20page" learns the address the list uses.
  EXPECT_EQ(content[0].find("uri")->as_string(), "skav://vault/pages/My%20Page");
  EXPECT_EQ(content[0].find("text")->as_string(), "My page text.\n");
  EXPECT_EQ(content[0].find("mimeType")->as_string(), "text/markdown");
  // A page is read by its path too.
  const json::Value by_path = read("skav://vault/pages/Alpha.md");
  ASSERT_TRUE(by_path.find("result")) << pretty(by_path);
  EXPECT_EQ(by_path.find("result")->find("contents")->as_array().at(0).find("text")->as_string(),
            "# Alpha\n\nBack to [[Index]].\n");

  struct Case {
    std::string uri;
    int code;
    std::string message;
  };
  // The scheme must match in case, unlike the page name. "%FF" decodes to a byte that is not UTF-8
  // and is refused before any page is looked for. "%zz" is no escape and stays in the name as
  // written, so it ends as a page that is not found, and so does an empty name.
  const std::vector<Case> cases = {
      {"SKAV://vault/pages/Index", -32602, "unrecognised resource URI: SKAV://vault/pages/Index"},
      {"skav://vault/pages/%FF", -32602, "invalid URI encoding: invalid utf-8 sequence of 1 bytes from index 0"},
      {"skav://vault/pages/", -32602, "page not found: "},
      {"skav://vault/pages/%zzIndex", -32602, "page not found: %zzIndex"},
  };
  for (const Case& c : cases) {
    const json::Value a = read(c.uri);
    ASSERT_TRUE(a.find("error")) << c.uri;
    EXPECT_EQ(a.find("error")->find("code")->to_double(), c.code) << c.uri;
    EXPECT_EQ(a.find("error")->find("message")->as_string(), c.message);
    EXPECT_FALSE(a.find("error")->find("data"));
  }
}

TEST_F(McpHandlerTest, PageFilesAreReadInsideTheVaultOnly) {
  // Placed beside the vault's folder and not in it. Its text holds a word that no page has, which
  // the checks below look for in the answers.
  const std::string outside = v_.root() + "-outside.md";
  std::ofstream(outside) << "SECRET TEXT outside the vault\n";
  std::filesystem::remove(v_.path("Food.md"));
  // The page becomes a link after the server was made, so the server still has Food among its
  // pages and the refusal has to come when the page is asked for.
  ASSERT_EQ(::symlink(outside.c_str(), v_.path("Food.md").c_str()), 0);
  std::filesystem::remove(v_.path("Buffoon.md"));

  // The link out of the vault: the gate shows it as no page at all.
  const ToolText food = call("get", R"({"page":"Food"})");
  EXPECT_TRUE(food.is_error);
  EXPECT_EQ(food.text, "page not found: Food (no suggestions)");
  for (std::string_view tool : {"links", "backlinks"})
    EXPECT_EQ(call(tool, R"({"page":"food"})").text, "page not found: food (no suggestions)") << tool;
  const json::Value read_food = request("resources/read", R"({"uri":"skav://vault/pages/Food"})");
  // The same refusal has another form for a resource: a JSON-RPC error with code -32602 in place
  // of a tool's error result, and without the remark on suggestions.
  EXPECT_EQ(read_food.find("error")->find("code")->to_double(), -32602);
  EXPECT_EQ(read_food.find("error")->find("message")->as_string(), "page not found: Food");
  // A page deleted since the load fails to read.
  for (std::string_view page : {"Buffoon"}) {
    const ToolText t = call("get", R"({"page":")" + std::string(page) + "\"}");
    EXPECT_TRUE(t.is_error);
    // Only the start is compared. What follows the path is the reason the read failed, whose
    // wording is not fixed here. Unlike Food, this page is still accepted as a page, so the
    // failure is an internal error and not a page that is not found.
    EXPECT_EQ(t.text.rfind("internal error: reading '" + v_.path(std::string(page) + ".md") + "': ", 0), 0u) << t.text;
    EXPECT_EQ(t.text.find("SECRET"), std::string::npos);
    const json::Value a = request("resources/read", R"({"uri":"skav://vault/pages/)" + std::string(page) + "\"}");
    EXPECT_EQ(a.find("error")->find("code")->to_double(), -32603);
    EXPECT_EQ(a.find("error")->find("message")->as_string().rfind(
                  "failed to read " + v_.path(std::string(page) + ".md") + ": ", 0),
              0u);
    EXPECT_EQ(pretty(a).find("SECRET"), std::string::npos);
  }
  // The swapped page's text is never read: it gives no hit.
  const json::Value found = value("search", R"({"query":"carrots"})");
  // The index was built while Food.md still held "Carrots", so the word is known to it. The hit
  // has to be dropped because the page's file is now a link out of the vault, and the count must
  // leave it out as well.
  EXPECT_EQ(found.find("count")->as_u64(), 0u);
  EXPECT_EQ(pretty(found).find("SECRET"), std::string::npos);
  // The file is not inside the vault's folder and was not written through v_, so the test takes it
  // away itself.
  std::filesystem::remove(outside);
}

TEST_F(McpHandlerTest, ToolsNameTheCommandLinesPagesAndLinks) {
  // links: the same targets and lines as `skav links`.
  auto pairs = [](const json::Value& rows, const char* name) {
    // Makes one text of name and line for each row, such as "Food:3", and sorts them. Both sides
    // go through it, so a different order of rows is no failure while a wrong line number is.
    std::vector<std::string> out;
    for (const auto& r : rows.as_array())
      out.push_back(r.find(name)->as_string() + ":" + std::to_string(r.find("line")->as_u64()));
    std::sort(out.begin(), out.end());
    return out;
  };
  const json::Value cli_links = parse(cli_json({"links", "Index"}));
  EXPECT_EQ(pairs(*value("links", R"({"page":"Index"})").find("links"), "target"),
            pairs(*cli_links.find("links"), "target"));
  const json::Value cli_back = parse(cli_json({"backlinks", "foobar"}));
  EXPECT_EQ(pairs(*value("backlinks", R"({"page":"foobar"})").find("backlinks"), "source"),
            pairs(*cli_back.find("backlinks"), "source"));
  const json::Value cli_path = parse(cli_json({"path", "Index", "foobar"}));
  EXPECT_EQ(*value("path", R"({"from":"Index","to":"foobar"})").find("path"), *cli_path.find("path"));
  // Threshold and limit are given on both sides, so the comparison does not depend on the two
  // having the same defaults. The results are not sorted before they are compared: the order has
  // to agree too.
  const json::Value cli_similar = parse(cli_json({"similar", "alpha", "--threshold", "12", "--limit", "10"}));
  std::vector<std::string> mine, theirs;
  const json::Value similar = value("similar", R"({"query":"alpha","threshold":12,"limit":10})");
  for (const auto& r : similar.find("results")->as_array()) mine.push_back(r.find("page")->as_string());
  for (const auto& r : cli_similar.find("results")->as_array()) theirs.push_back(r.find("page")->as_string());
  EXPECT_EQ(mine, theirs);
  // The vault has dead links, the one to Missing for a start, so the command line ends with status
  // 1. With the default of 0, cli_json would count that as a failure.
  const json::Value cli_check = parse(cli_json({"check", "--dead-links", "--orphans"}, 1));
  const json::Value check = value("check", "{}");
  EXPECT_EQ(check.find("dead_link_count")->as_u64(), cli_check.find("dead_links")->as_array().size());
  // Compares the entries in full, their source, line and order included, where the check above it
  // compares only how many there are.
  EXPECT_EQ(pretty(*check.find("dead_links")), pretty(*cli_check.find("dead_links")));
  EXPECT_EQ(check.find("orphan_count")->as_u64(), cli_check.find("orphans")->as_array().size());
  EXPECT_EQ(pretty(*check.find("orphans")), pretty(*cli_check.find("orphans")));
  const json::Value cli_stats = parse(cli_json({"stats"}));
  EXPECT_EQ(check.find("stats")->find("pages")->as_u64(), cli_stats.find("pages")->as_u64());
  EXPECT_EQ(check.find("stats")->find("links")->as_u64(), cli_stats.find("links")->as_u64());
  // search: the pages the command line finds are among the tool's.
  std::vector<std::string> hits;
  const json::Value found = value("search", R"({"query":"garden"})");
  for (const auto& r : found.find("results")->as_array()) hits.push_back(r.find("page")->as_string());
  const json::Value cli_found = parse(cli_json({"search", "garden"}));
  for (const auto& r : cli_found.find("results")->as_array())
    EXPECT_NE(std::find(hits.begin(), hits.end(), r.find("page")->as_string()), hits.end());
}

// The small vault and one name two files share, each file with a dead link.
class McpSharedNameTest : public McpHandlerTest {
 protected:
  // The two pages have to be on disk before the base class runs, because its SetUp loads the vault
  // and builds the index. Written afterwards, they would not be part of the server's state.
  void SetUp() override {
    v_.write("drafts/Draft.md", "[[Nowhere]]\n");
    v_.write("notes/Draft.md", "[[Nowhere else]]\n");
    McpHandlerTest::SetUp();
  }
};

// A bare "Draft" would not tell which of the two files has the dead link, so the source must be
// given as a path. The filter on "Nowhere" matches both targets, "Nowhere" and "Nowhere else", and
// leaves out the dead link of the Index page.
TEST_F(McpSharedNameTest, CheckNamesADeadLinksSourceAsTheCommandLineDoes) {
  const json::Value cli = parse(cli_json({"check", "--dead-links", "--orphans"}, 1));
  const json::Value check = value("check", R"({"category":"dead_links"})");
  EXPECT_EQ(pretty(*check.find("dead_links")), pretty(*cli.find("dead_links")));
  std::vector<std::string> sources;
  for (const json::Value& d : check.find("dead_links")->as_array())
    if (d.find("target")->as_string().starts_with("Nowhere")) sources.push_back(d.find("source")->as_string());
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"drafts/Draft.md", "notes/Draft.md"}));
}

// A token's scope and its collaborator's read rights make one confined
// view: its pages, its graph (a link to a page outside is a link to no
// page), and a view kept for the next request with the same pages.
TEST_F(McpHandlerTest, ClaimsConfineTheViewOfEveryTool) {
  const std::shared_ptr<const mcp::McpState> full = server_->view(nullptr);
  user::delegate::DelegateClaims claims;
  claims.iss = "k";
  // Compares pointers: claims that limit nothing must yield the very state the server was made
  // with, not an equal copy of it.
  EXPECT_EQ(server_->view(&claims), full);  // nothing confines it

  // The scope holds paths of files, while the views are compared by page name.
  claims.scope = {"Index.md", "Alpha.md", "Rules.md"};
  const auto scoped = server_->view(&claims);
  EXPECT_EQ(scoped->page_names, (std::vector<std::string>{"Alpha", "Index", "Rules"}));
  // Again a comparison of pointers: the second request with the same scope must get the view made
  // for the first, without building it anew.
  EXPECT_EQ(server_->view(&claims), scoped);
  // Calls the tool directly and reads its text back as JSON. call_tool returns a variant; were the
  // arguments refused, it would not hold a json::Value and std::get would throw, which ends the
  // test.
  auto tool = [&](std::string_view name, std::string_view args) {
    const json::Value a = parse(args);
    const json::Value r = std::get<json::Value>(server_->call_tool(name, &a, &claims));
    return parse(r.find("content")->as_array()[0].find("text")->as_string());
  };
  std::vector<std::string> existing;
  const json::Value links = tool("links", R"({"page":"Index"})");
  for (const json::Value& l : links.find("links")->as_array())
    if (l.find("exists")->as_bool()) existing.push_back(l.find("target")->as_string());
  // Index links to Food, Missing, Alpha and foobar. Food and foobar do exist in the vault but lie
  // outside the scope, so they must be shown just as Missing is, and Alpha alone is left.
  EXPECT_EQ(existing, std::vector<std::string>{"Alpha"});
  EXPECT_EQ(tool("backlinks", R"({"page":"Index"})").find("count")->as_u64(), 1u);
  EXPECT_EQ(tool("status", "{}").find("page_count")->as_u64(), 3u);
  EXPECT_EQ(tool("reason", "{}").find("summary")->find("fact_count")->as_u64(), 1u);  // Rules alone

  // A glob that does not compile matches nothing.
  claims.scope = {"[oops"};
  // A scope that can't be read must shut everything out. Treated as no scope at all, it would open
  // the whole vault to the token.
  EXPECT_TRUE(server_->view(&claims)->page_names.empty());

  // A collaborator's token: scope and read rights together.
  const mcp::McpServer limited(
      full, std::make_shared<const mcp::Confinement>(std::map<std::string, std::string, std::less<>>{{"k", "bob"}},
                                                     [&](std::string_view user) {
                                                       EXPECT_EQ(user, "bob");
                                                       std::vector<bool> readable;
                                                       for (const mcp::PageRecord& r : full->page_records)
                                                         readable.push_back(r.page_name != "Alpha");
                                                       return readable;
                                                     }));
  claims.scope = {"Index.md", "Alpha.md"};
  // The scope allows Index and Alpha, the read rights everything but Alpha. Only a page that
  // passes both is in the view.
  EXPECT_EQ(limited.view(&claims)->page_names, std::vector<std::string>{"Index"});
  claims.scope.clear();
  // Without a scope the read rights alone decide. One page fewer, because the comparison of names
  // minds case: Alpha is left out and the alpha in the folder sub stays.
  EXPECT_EQ(limited.view(&claims)->page_names.size(), full->page_names.size() - 1);
  claims.iss = "someone else";
  // An issuer that is not in the map stands for no collaborator, so no read rights apply, and with
  // the scope cleared the full state comes back.
  EXPECT_EQ(limited.view(&claims), full);
}

}  // namespace
}  // namespace skav

namespace skav {
namespace {

// The page gate's row for MCP: every tool and resource that names a page,
// over a page the token's collaborator may not read, one that does not
// exist, and names that lead out of the vault or into .skav and .git. The
// hidden page answers byte for byte as a missing one (the twin vault lacks
// it), a name out of the vault as no page at all, and no answer holds a
// byte of what the reader may not see.
TEST(McpGate, EveryRoadAnswersAHiddenPageAsAMissingOneAndNoNameLeavesTheVault) {
  // A second folder that the links made below point into. Its text must not show in any answer.
  testing::Vault outside;
  outside.write("s.md", "OUTSIDE TEXT\n");
  // Makes the same vault twice, once with and once without the page Secret. The pages that link to
  // it are alike in both, so the link is a live one in the first and a dead one in the second.
  // There is no search index, so searching is not among the roads tried here.
  auto make = [&](testing::Vault& v, bool with_secret) {
    v.write("Home.md", "# Home\n\n[[Secret]], [[Other]] and [[Leak]].\n");
    v.write("Other.md", "# Other\n\nBack [[Home]].\n");
    v.write(".skav/x.md", "SKAV TEXT\n");
    v.write(".git/x.md", "GIT TEXT\n");
    if (with_secret) v.write("Secret.md", "# Secret\n\nclassified [[Home]]\n\n```tvl\n(given (classified x))\n```\n");
    // Both links are there before the vault is loaded: one puts a file from outside under a page's
    // name, the other a whole folder. The next test makes its links after loading.
    std::filesystem::create_symlink(outside.path("s.md"), v.path("Leak.md"));
    std::filesystem::create_directory_symlink(outside.root(), v.path("linkdir"));
    auto loaded = vault::load({.dir = v.root(), .log = [](std::string_view) {}});
    EXPECT_TRUE(loaded) << loaded.error().report();
    auto shared = std::make_shared<vault::LoadedVault>(std::move(*loaded));
    shared->finish_cache_write();
    return mcp::make_state(shared, nullptr, "http");
  };
  testing::Vault with, twin;
  const auto full = make(with, true);
  const auto lacking = make(twin, false);
  const mcp::McpServer confined(
      full, std::make_shared<const mcp::Confinement>(std::map<std::string, std::string, std::less<>>{{"k", "ed"}},
                                                     [&](std::string_view) {
                                                       std::vector<bool> readable;
                                                       for (const mcp::PageRecord& r : full->page_records)
                                                         readable.push_back(r.page_name != "Secret");
                                                       return readable;
                                                     }));
  const mcp::McpServer plain(lacking);
  user::delegate::DelegateClaims claims;
  claims.iss = "k";

  // The percent sign marks where the name goes. The path tool is there twice, since its start and
  // its end are looked up separately and either could give the page away.
  const std::vector<std::string> roads = {
      R"({"name":"get","arguments":{"page":%}})",
      R"({"name":"links","arguments":{"page":%}})",
      R"({"name":"backlinks","arguments":{"page":%}})",
      R"({"name":"path","arguments":{"from":%,"to":"Home"}})",
      R"({"name":"path","arguments":{"from":"Home","to":%}})",
      R"({"name":"reason","arguments":{"files":[%]}})",
      "resource",
  };
  // The two spellings of the hidden page, a name that exists nowhere, and ways out: hidden
  // folders, a step up, the same step written with escapes, the two links and an absolute path.
  // The escaped form matters on the resource road, where the name is part of an address and gets
  // decoded.
  const std::vector<std::string> names = {"Secret", "secret",   "Nowhere", ".skav/x",   ".git/x",
                                          "../x",   "%2e%2e/x", "Leak",    "linkdir/s", "/etc/passwd"};
  auto ask = [](const mcp::McpServer& server, const std::string& road, const std::string& name,
                const user::delegate::DelegateClaims* c) {
    std::string line;
    if (road == "resource") {
      line =
          R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"skav://vault/pages/)" + name + "\"}}";
    } else {
      std::string params = road;
      // find() runs before the name is put in, so it meets the mark of the road and not a percent
      // sign in a name such as "%2e%2e/x". The quotes are added here because the roads leave them
      // out.
      params.replace(params.find('%'), 1, "\"" + name + "\"");
      line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}";
    }
    auto parsed = mcp::jsonrpc::parse(line);
    EXPECT_TRUE(parsed.message) << line;
    return parsed.message ? server.handle(*parsed.message, c).value_or("") : std::string();
  };
  for (const std::string& road : roads)
    for (const std::string& name : names) {
      // The confined server has the page and must hide it; the plain one has never had it. Equal
      // bytes mean that the reader can't tell the two vaults apart, whether by wording, by
      // suggestions or by the kind of error.
      const std::string hidden = ask(confined, road, name, &claims);
      EXPECT_EQ(hidden, ask(plain, road, name, nullptr)) << road << " " << name;
      for (std::string_view unseen : {"classified", "OUTSIDE", "SKAV TEXT", "GIT TEXT"})
        EXPECT_EQ(hidden.find(unseen), std::string::npos) << road << " " << name << ": " << hidden;
      // Two roads have another form and are left out: a resource is refused with a JSON-RPC error,
      // which has no isError, and reason skips a name that finds no page and still succeeds. The
      // two spellings of Secret are covered by the comparison above.
      if (name != "Secret" && name != "secret" && road != "resource" && road.find("reason") == std::string::npos) {
        EXPECT_NE(hidden.find(R"("isError":true)"), std::string::npos) << road << " " << name << ": " << hidden;
      }
    }
  // What the gate refuses outright answers as the missing page does.
  EXPECT_EQ(ask(plain, roads[0], "Leak", nullptr),
            ask(plain, roads[0], "Nowhere", nullptr)
                .replace(ask(plain, roads[0], "Nowhere", nullptr).find("Nowhere"), 7, "Leak"));
}

// A page swapped for a link, or put under a site written by `skav build`,
// after the index was taken is refused by the read itself on every road
// that shows a page's text: answered as a missing page, nothing of what
// it leads to shown.
TEST(McpGate, APageChangedOnDiskSinceTheIndexIsRefusedWhenRead) {
  // Unlike the test before, the pages are ordinary files when the vault is loaded and change only
  // afterwards. The server therefore knows all of them by name, and the refusal depends on the
  // check made at reading.
  testing::Vault v, outside;
  outside.write("s.md", "OUTSIDE TEXT\n");
  v.write("Home.md", "# Home\n\n[[Swapped]], [[Built]], [[Inner]] and [[Kept]].\n");
  v.write("Swapped.md", "# Swapped\n");
  v.write("Inner.md", "# Inner\n");
  v.write("Kept.md", "# Kept\n\nKEPT TEXT\n");
  v.write("out/Built.md", "# Built\n");
  v.write(".skav/x.md", "SKAV TEXT\n");
  auto loaded = vault::load({.dir = v.root(), .log = [](std::string_view) {}});
  ASSERT_TRUE(loaded) << loaded.error().report();
  auto shared = std::make_shared<vault::LoadedVault>(std::move(*loaded));
  shared->finish_cache_write();
  // Everything above this line is what the server knows; the changes to the disk follow it. Moved
  // further down, this would test the loading and not the reading.
  const mcp::McpServer server(mcp::make_state(shared, nullptr, "http"));
  std::filesystem::remove(v.path("Swapped.md"));
  std::filesystem::create_symlink(outside.path("s.md"), v.path("Swapped.md"));
  std::filesystem::remove(v.path("Inner.md"));
  // The target is relative to the link's own folder, so it leads to x.md in .skav of this same
  // vault. The link does not leave the vault and must be refused all the same.
  std::filesystem::create_symlink(".skav/x.md", v.path("Inner.md"));
  // Built.md itself is not touched. The marker file beside it turns the folder out into a built
  // site, and that alone must make the page unreadable, which is why "# Built" is among the texts
  // that may not be shown.
  v.write("out/.skav-site", "built\n");
  auto ask = [&](const std::string& line) {
    auto parsed = mcp::jsonrpc::parse(line);
    EXPECT_TRUE(parsed.message) << line;
    return parsed.message ? server.handle(*parsed.message, nullptr).value_or("") : std::string();
  };
  auto get = [&](const std::string& page) {
    return ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get","arguments":{"page":")" + page +
               "\"}}}");
  };
  auto resource = [&](const std::string& page) {
    return ask(R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"skav://vault/pages/)" + page +
               "\"}}");
  };
  // The unchanged page has to be readable on both roads first. Otherwise a server that found no
  // page at all would pass the checks below.
  EXPECT_NE(get("Kept").find("KEPT TEXT"), std::string::npos);
  EXPECT_NE(resource("Kept").find("KEPT TEXT"), std::string::npos);
  for (const std::string page : {"Swapped", "Inner", "Built"}) {
    for (const std::string& answer : {get(page), resource(page)}) {
      // Short enough to fit both roads: the tool's error result and the resource's JSON-RPC error
      // each say that the page is not found.
      EXPECT_NE(answer.find("not found"), std::string::npos) << page << ": " << answer;
      for (std::string_view unseen : {"OUTSIDE", "SKAV TEXT", "# Built"})
        EXPECT_EQ(answer.find(unseen), std::string::npos) << page << ": " << answer;
    }
  }
}

}  // namespace
}  // namespace skav

namespace skav {
namespace {

// For an agent whose collaborator may not read "secret", every MCP tool
// and resource answers as in a twin vault without Secret.md, under the
// vault's own access policy in the mixed and the hidden mode: the same
// bytes, the vault's folder and the uptime masked. That covers what the
// page names, lists and counts, and the search scores, whose ranking must
// not hear of the hidden page's words.
const char* const kTwinPolicyTail =
    "(normally no-secret (authenticated \"reader-1\") (not (can-read \"reader-1\" \"secret\")))\n"
    "(prefer no-secret r-default-read)\n";

// The modes: hidden; mixed with the page hidden from the reader; mixed
// with the page shown to her by its title alone (MCP shows no titles).
enum class TwinMode { hidden, mixed_hidden, mixed_title };

// Builds one vault of a pair and returns its state. Apart from Secret.md the two are written
// alike, policy and profile included, so any difference between their answers comes from that
// page. Everything is on disk before the vault is loaded.
std::shared_ptr<const mcp::McpState> twin_state(testing::Vault& v, bool with_secret, TwinMode mode,
                                                std::size_t shards) {
  v.write("Public.md", "# Public\n\nThe quince orchard. See [[Secret]], [[Other]] and [[Nowhere]].\n");
  v.write("Other.md", "# Other\n\nBack to [[Public]]; quince jam.\n\n```tvl\n(given (fruit quince))\n```\n");
  v.write("Loner.md", "# Loner\n\nNo links, one quince.\n");
  // Spellings of the hidden page's name: one page with it, three dead
  // names in case and form without it.
  v.write("Variants.md",
          "# Variants\n\n[[secret]], [[Secret|the secret]], ![[secret]] and [[SECRET#Top]].\n\n"
          "[[Loner]] before [[secret]]\n");
  // The page is made to leave traces wherever it can: the word quince, which the other pages have
  // too and which so bears on the ranking; marmot, which stands nowhere else; links to Public and
  // Loner that would show as backlinks; and a fact and a rule for the reasoner.
  if (with_secret)
    v.write("Secret.md",
            "# Secret\n\nquince quince secret marmot [[Public]] [[Loner]]\n\n```tvl\n(given (fruit marmot))\n"
            "(normally r-secret (fruit ?x) (sweet ?x))\n```\n");
  // The mixed mode is shared by two of the three variants. The common tail takes away the right to
  // read; only mixed_hidden adds the fact that the page is hidden from the reader, so without it
  // the title alone stays visible under the policy.
  std::string policy =
      mode == TwinMode::hidden ? "(given (visibility-mode hidden))\n" : "(given (visibility-mode mixed))\n";
  policy += kTwinPolicyTail;
  if (mode == TwinMode::mixed_hidden) policy += "(given (hidden-from \"reader-1\" \"secret\"))\n";
  v.write(".skav/collab/access.tvl", policy);
  user::UserProfile reader;
  reader.id = "reader-1";
  reader.name = "Rex Reader";
  reader.created_at = "2026-01-01T00:00:00Z";
  EXPECT_TRUE(user::save_profile(v.root(), reader));
  auto loaded = vault::load({.dir = v.root(), .log = [](std::string_view) {}});
  EXPECT_TRUE(loaded) << loaded.error().report();
  auto shared = std::make_shared<vault::LoadedVault>(std::move(*loaded));
  shared->finish_cache_write();
  // With more than one shard the index is built by the test helper; otherwise it is made as in the
  // other tests. Opening it afterwards is the same for both.
  if (shards > 1) {
    EXPECT_TRUE(testing::build_search_shards(shared->root, shared->files, shards));
  } else {
    EXPECT_TRUE(vault::rebuild_search_index(shared->root, shared->files));
  }
  auto index = search_index::open_existing(shared->root);
  EXPECT_TRUE(index && *index);
  return mcp::make_state(shared, std::make_shared<const search_index::SearchIndex>(std::move(**index)), "http");
}

// Asks both vaults the same questions as the same reader and requires the same bytes. At the end
// it asks the first vault again without any confinement, to show that there was something to hide.
void run_mcp_twin(TwinMode mode, std::size_t shards = 1) {
  testing::Vault with_dir, twin_dir;
  const auto with = twin_state(with_dir, true, mode, shards);
  const auto twin = twin_state(twin_dir, false, mode, shards);
  using Issuers = std::map<std::string, std::string, std::less<>>;
  // Each server takes its readers from its own state, so the policy is applied separately in the
  // vault with the page and in the one without it. The claims name only the issuer: no scope is
  // set, and what confines the view is the policy alone.
  const mcp::McpServer a(
      with, std::make_shared<const mcp::Confinement>(Issuers{{"k", "reader-1"}}, mcp::policy_readers(with)));
  const mcp::McpServer b(
      twin, std::make_shared<const mcp::Confinement>(Issuers{{"k", "reader-1"}}, mcp::policy_readers(twin)));
  user::delegate::DelegateClaims claims;
  claims.iss = "k";
  const std::vector<std::string> calls = {
      R"("method":"tools/list")",
      R"("method":"resources/list")",
      R"("method":"resources/read","params":{"uri":"skav://vault/pages/Secret"})",
      R"("method":"resources/read","params":{"uri":"skav://vault/pages/Public"})",
      R"("method":"resources/read","params":{"uri":"skav://vault/pages/Nowhere"})",
  };
  std::vector<std::string> lines;
  for (const std::string& c : calls) lines.push_back(R"({"jsonrpc":"2.0","id":7,)" + c + "}");
  // Chosen for where a hidden page could show through: suggestions for the part of its name
  // "secr", the scores and the order of hits for quince, a limit of 1 that depends on which hit
  // comes first, the counts of check and status, and paths that lead to the page or over it. For
  // similar the threshold 64 lets every page in, so the results amount to a list of names.
  const std::vector<std::string> tool_calls = {
      R"({"name":"get","arguments":{"page":"Secret"}})",
      R"({"name":"get","arguments":{"page":"secr"}})",
      R"({"name":"get","arguments":{"page":"Public"}})",
      R"({"name":"get","arguments":{"page":"Nowhere"}})",
      R"({"name":"search","arguments":{"query":"quince"}})",
      R"({"name":"search","arguments":{"query":"quince secret"}})",
      R"({"name":"search","arguments":{"query":"marmot"}})",
      R"({"name":"search","arguments":{"query":"public"}})",
      R"({"name":"search","arguments":{"query":"quince","limit":1}})",
      R"({"name":"links","arguments":{"page":"Public"}})",
      R"({"name":"links","arguments":{"page":"Secret"}})",
      R"({"name":"links","arguments":{"page":"Variants"}})",
      R"({"name":"backlinks","arguments":{"page":"Public"}})",
      R"({"name":"backlinks","arguments":{"page":"Loner"}})",
      R"({"name":"backlinks","arguments":{"page":"Secret"}})",
      R"({"name":"path","arguments":{"from":"Public","to":"Secret"}})",
      R"({"name":"path","arguments":{"from":"Secret","to":"Loner"}})",
      R"({"name":"path","arguments":{"from":"Public","to":"Loner"}})",
      R"({"name":"similar","arguments":{"query":"Secret","threshold":64}})",
      R"({"name":"similar","arguments":{"query":"Public","threshold":64}})",
      R"({"name":"check","arguments":{}})",
      R"({"name":"check","arguments":{"category":"dead_links"}})",
      R"({"name":"check","arguments":{"category":"orphans"}})",
      R"({"name":"status","arguments":{}})",
      R"({"name":"reason","arguments":{}})",
      R"x({"name":"reason","arguments":{"query":"(sweet quince)"}})x",
      R"({"name":"reason","arguments":{"files":["Secret"]}})",
      R"({"name":"reason","arguments":{"files":["Other"]}})",
  };
  for (const std::string& t : tool_calls)
    lines.push_back(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":)" + t + "}");
  // The two vaults lie in different folders and are asked at different moments, so the folder's
  // path and the uptime would differ without telling anything about the page. Both are replaced
  // before the comparison; all else must agree as it is.
  auto ask = [&](const mcp::McpServer& server, const testing::Vault& v, const std::string& line) {
    auto parsed = mcp::jsonrpc::parse(line);
    EXPECT_TRUE(parsed.message) << line;
    std::string out = parsed.message ? server.handle(*parsed.message, &claims).value_or("") : std::string();
    for (std::size_t at; (at = out.find(v.root())) != std::string::npos;) out.replace(at, v.root().size(), "ROOT");
    // A tool's answer is JSON inside a JSON string, so its quotes come with a backslash before
    // them. The pattern has to match that backslash too.
    static const std::regex uptime(R"re(\\"uptime_secs\\": \d+)re");
    return std::regex_replace(out, uptime, "UPTIME");
  };
  bool searched = false;
  for (const std::string& line : lines) {
    const std::string hidden = ask(a, with_dir, line);
    EXPECT_EQ(hidden, ask(b, twin_dir, line)) << line;
    // These are looked for apart from the comparison, and the bare word "secret" is not among
    // them: visible pages link to that name, so it may well appear in an answer, as the target of
    // a dead link.
    for (std::string_view unseen : {"quince quince", "r-secret", "Secret.md"})
      EXPECT_EQ(hidden.find(unseen), std::string::npos) << line << ": " << hidden;
    // Two empty results would be equal as well. This notes whether the search for "quince secret"
    // gave hits with scores, so that the comparison of rankings is known to have compared some.
    if (line.find("quince secret") != std::string::npos) searched = hidden.find("score") != std::string::npos;
  }
  EXPECT_TRUE(searched);
  // The owner's agent (no collaborator) sees the page, and the links to
  // it as links to one page.
  const mcp::McpServer owner_server(with);
  // Takes the first line that contains the given part, which lets the owner be asked exactly what
  // the reader was asked. With no such line it returns an empty text.
  const auto owner_asks = [&](std::string_view tool) {
    for (const std::string& line : lines)
      if (line.find(tool) != std::string::npos)
        return owner_server.handle(*mcp::jsonrpc::parse(line).message, nullptr).value_or("");
    return std::string();
  };
  const std::string owner = owner_asks(R"("get","arguments":{"page":"Secret"})");
  EXPECT_NE(owner.find("Secret.md"), std::string::npos) << owner;
  // For these two calls the owner's answer must differ from the reader's. Were they the same, the
  // agreement of the twins would show nothing, since the page would have had no effect on the
  // answer in the first place.
  for (std::string_view tool : {R"("links","arguments":{"page":"Variants"})", R"("check","arguments":{}})"})
    EXPECT_NE(owner_asks(tool),
              ask(a, with_dir,
                  *std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(tool) != std::string::npos; })))
        << tool;
  // Variants links to the page in several spellings and once with a heading, and to Loner. For the
  // owner all of them must lead to a page, so not one may be marked as missing.
  EXPECT_EQ(owner_asks(R"("links","arguments":{"page":"Variants"})").find(R"(\"exists\": false)"), std::string::npos);
}

TEST(McpTwinVault, AnAgentInTheMixedModeAnswersAsTheTwin) { run_mcp_twin(TwinMode::mixed_hidden); }
TEST(McpTwinVault, AnAgentInTheHiddenModeAnswersAsTheTwin) { run_mcp_twin(TwinMode::hidden); }
// Under this policy the reader could see the page's title elsewhere, but the tools must still
// answer as if there were no such page.
TEST(McpTwinVault, AnAgentKeptFromATitleOnlyPageAnswersAsTheTwin) { run_mcp_twin(TwinMode::mixed_title); }
// Repeats the hidden mode with the index in three parts. Scores rest on counts taken over the
// pages, so the hidden page's words must be kept out of them across all the parts and not just in
// one.
TEST(McpTwinVault, AnAgentInTheHiddenModeAnswersAsTheTwinOverThreeShards) { run_mcp_twin(TwinMode::hidden, 3); }

}  // namespace
}  // namespace skav
