/*
 * Pins the JSON lines exchanged with a persistent hook in both directions. Requests are compared
 * as whole strings, so key order and spacing count. Incoming text goes through read_handshake for
 * the greeting and read_message for later replies, and both hand back an error value when the line
 * is malformed. A handshake that reads well is then judged separately by refuse_handshake. The
 * last test covers quote_line, which makes a line fit to show in a message.
 */
#include "hooks/persistent/protocol.hpp"

#include <gtest/gtest.h>

namespace {

using namespace skav::hooks::persistent;
namespace json = skav::json;

TEST(HookProtocol, RequestsAreCompactWithTheTagFirst) {
  EXPECT_EQ(request_text(request::Probe{}), R"({"type":"probe"})");
  // An unset mode is left out of the request, as the line above shows, and not sent as null.
  EXPECT_EQ(request_text(request::Probe{"html"}), R"({"type":"probe","mode":"html"})");
  EXPECT_EQ(request_text(request::Shutdown{}), R"({"type":"shutdown"})");
  EXPECT_EQ(request_text(request::Finalise{}), R"({"type":"finalise"})");
  json::Value::Object fm;
  // The keys go in as b, a and come out as a, b, so the text does not depend on insertion order.
  fm["b"] = 1;
  fm["a"] = "x";
  EXPECT_EQ(request_text(request::Run{"notes/a", json::Value(fm), json::Value("# Hi"), 250}),
            R"({"type":"run","page_slug":"notes/a","frontmatter":{"a":"x","b":1},"payload":"# Hi","deadline_ms":250})");
  EXPECT_EQ(request_text(request::Init{"transform", "0.6.1", "1.0", json::Value(json::Value::Object{})}),
            R"({"type":"init","stage":"transform","skav_version":"0.6.1","ast_schema_version":"1.0","ctx":{}})");
}

TEST(HookProtocol, ReadsMessagesInObjectAndArrayForms) {
  // Only the tag is required for a result: the values default to null and the diagnostics to an
  // empty list.
  auto r = read_message(R"({"type":"result"})");
  ASSERT_TRUE(r) << r.error().display();
  const auto& res = std::get<ResultMessage>(*r);
  EXPECT_TRUE(res.payload.is_null());
  EXPECT_TRUE(res.template_vars.is_null());
  EXPECT_TRUE(res.build_data.is_null());
  EXPECT_TRUE(res.diagnostics.empty());

  // The tag comes last here, so the reader has to keep the earlier fields until it knows which
  // message they belong to.
  auto late = read_message(R"({"payload":"x","diagnostics":[{"severity":"warn","message":"m"}],"type":"result"})");
  ASSERT_TRUE(late) << late.error().display();
  EXPECT_EQ(std::get<ResultMessage>(*late).payload, json::Value("x"));
  EXPECT_FALSE(std::get<ResultMessage>(*late).diagnostics.at(0).page_slug);

  // In array form the tag is the first element and the fields follow by position. The detail may
  // be left off the end and reads as an empty string.
  auto err = read_message(R"(["error","bad page"])");
  ASSERT_TRUE(err) << err.error().display();
  EXPECT_EQ(std::get<ErrorMessage>(*err).reason, "bad page");
  EXPECT_EQ(std::get<ErrorMessage>(*err).detail, "");

  auto probe =
      read_message(R"({"extra":1,"type":"probe_result","skav_ast":"1.0","hook":"h","version":"1","ready":false})");
  ASSERT_TRUE(probe) << probe.error().display();
  const auto& p = std::get<ProbeResult>(*probe);
  EXPECT_TRUE(p.stages.empty());
  EXPECT_FALSE(p.ast_types);
  EXPECT_FALSE(p.applies_when);
  EXPECT_FALSE(p.reason);
  EXPECT_FALSE(p.ready);

  // A hook that ends its lines with CRLF leaves a carriage return behind, which counts as JSON
  // whitespace.
  auto crlf = read_message("{\"type\":\"result\"}  \r");
  EXPECT_TRUE(crlf) << crlf.error().display();
}

// Leaving a field out and sending null are different things: an error without `detail` is
// accepted, one with a null `detail` is not. The array ["error"] reports length 0 because the tag
// is not counted. A second value on the same line is refused, so a line carries one message.
TEST(HookProtocol, RefusesMalformedMessages) {
  struct Case {
    const char* line;
    const char* error;  // the start of the reader's message
  };
  const Case cases[] = {
      {R"("result")", "invalid type: string \"result\", expected internally tagged enum HookMessage"},
      {R"({"payload":1})", "missing field `type`"},
      {R"({"type":"result","type":"result"})", "duplicate field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"done"})", "unknown variant `done`, expected one of `result`, `probe_result`, `error`"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"type":"error"})", "missing field `reason`"},
      {R"({"type":"error","reason":"r","detail":null})", "invalid type: null, expected a string"},
      {R"(["error"])", "invalid length 0, expected struct variant HookMessage::Error with 2 elements"},
      {R"({"type":"result","diagnostics":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"probe_result","skav_ast":1,"hook":"h","version":"1","ready":true})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"probe_result","skav_ast":"1.0","hook":"h","version":"1"})", "missing field `ready`"},
      {R"({"type":"probe_result","skav_ast":"1.0","hook":"h","version":"1","ready":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"result"} {"type":"result"})", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto r = read_message(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.line << " -> " << r.error().message();
  }
}

TEST(HookProtocol, HandshakeChecks) {
  auto ok = read_handshake(R"({"ready":true,"version":"0.1.0","hook":"x","skav_ast":1})");
  ASSERT_TRUE(ok) << ok.error().display();
  // refuse_handshake returns the reason for refusal, so an empty optional means the hook is
  // accepted.
  EXPECT_FALSE(refuse_handshake(*ok));
  // The array form has a fixed order: skav_ast, hook, version, ready.
  auto arr = read_handshake(R"([1,"x","0.1",true])");
  ASSERT_TRUE(arr) << arr.error().display();

  // skav_ast must be an unsigned 32-bit JSON integer. A string, 2^32, a negative number and even
  // 1.0 fail while reading, before the version is compared.
  EXPECT_FALSE(read_handshake(R"({"skav_ast":"1","hook":"x","version":"1","ready":true})"));
  EXPECT_FALSE(read_handshake(R"({"skav_ast":4294967296,"hook":"x","version":"1","ready":true})"));
  EXPECT_FALSE(read_handshake(R"({"skav_ast":-1,"hook":"x","version":"1","ready":true})"));
  EXPECT_FALSE(read_handshake(R"({"skav_ast":1.0,"hook":"x","version":"1","ready":true})"));
  auto short_arr = read_handshake(R"([1,"x"])");
  ASSERT_FALSE(short_arr);
  EXPECT_NE(short_arr.error().message().find("struct HookHandshake with 4 elements"), std::string::npos);

  // An unsupported version still reads successfully, which lets the refusal name the version the
  // hook declared.
  auto two = read_handshake(R"({"skav_ast":2,"hook":"x","version":"1","ready":true})");
  ASSERT_TRUE(two);
  // value_or turns an unexpected acceptance into an empty string, so the comparison fails instead
  // of reading an empty optional.
  EXPECT_EQ(refuse_handshake(*two).value_or(""), "ast_version_mismatch: hook declared skav_ast=2, skav speaks 1");
  auto lazy = read_handshake(R"({"skav_ast":1,"hook":"x","version":"1","ready":false})");
  ASSERT_TRUE(lazy);
  EXPECT_EQ(refuse_handshake(*lazy).value_or(""), "hook reported ready=false");
}

TEST(HookProtocol, QuotedLinesAreCutAndEscaped) {
  EXPECT_EQ(quote_line("starting up"), "starting up");
  EXPECT_EQ(quote_line("a\tb\x1b[31mc\r"), "a\\tb\\u{1b}[31mc\\r");
  const std::string long_line(500, 'x');
  // A line of 500 is cut to 200 with an ellipsis after it. One of exactly 200 stays whole, so the
  // limit is inclusive.
  EXPECT_EQ(quote_line(long_line), std::string(200, 'x') + "…");
  EXPECT_EQ(quote_line(std::string(200, 'y')), std::string(200, 'y'));
}

}  // namespace
