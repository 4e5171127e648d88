/*
 * Pins the wire text of the collaboration protocol in both directions. Frames go through
 * read_client_msg, which yields either a variant of client messages or an error that refusal_text
 * turns into the sentence for the client. Server messages go through write_server_msg and are
 * compared as exact strings, so key order and the choice between null and an omitted key are part
 * of the contract. One test joins the two sides by reading an op frame and writing its ops back
 * with write_batch. The last table covers summarize_merge, whose summary and ranges describe how a
 * new text differs from an old one.
 */
#include "collab/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skav::collab {
namespace {

// One row of the refusal table. Both pointers refer to string literals, so a row owns nothing and
// can be copied freely.
struct Refused {
  const char* frame;
  const char* told;
};

// What a client is told for a frame that does not read, word for word.
TEST(ClientMsg, RefusalsAreExact) {
  // Columns count from 1, and where they point depends on the error. A repeated key is reported at
  // its own closing quote: the second "type" ends at column 28. A missing key is known only at the
  // closing brace, column 10 of {"ops":[]}. A bad value inside ops is also reported at the end of
  // the frame (68 for del -1), while a bad version is reported where its value ends (35). In the
  // array form the tag is not counted, so ["op",[],1] has length 2. The client_id refusals carry
  // no position.
  const std::vector<Refused> cases = {
      {R"({"type":"op","ops":[],"type":"op"})", "invalid message: duplicate field `type` at line 1 column 28"},
      {R"({"ops":[]})", "invalid message: missing field `type` at line 1 column 10"},
      {R"({"type":"Op","ops":[]})",
       "invalid message: unknown variant `Op`, expected one of `sync`, `op`, `presence` at line 1 column 12"},
      {R"({"type":"presence","name":"a"})", "invalid message: missing field `cursor` at line 1 column 30"},
      {R"({"type":"op","ops":[{"action":"splice","pos":0,"del":-1,"text":""}]})",
       "invalid message: invalid value: integer `-1`, expected usize at line 1 column 68"},
      {R"({"type":"op","ops":[{"action":"splice","pos":1.0,"del":0,"text":""}]})",
       "invalid message: invalid type: floating point `1.0`, expected usize at line 1 column 69"},
      {R"({"type":"op","ops":[{"action":"splice","pos":18446744073709551616,"del":0,"text":""}]})",
       "invalid message: invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 86"},
      {R"({"type":0,"ops":[]})",
       "invalid message: invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"type":"sync","doc":"AAAA"} x)", "invalid message: trailing characters at line 1 column 30"},
      {R"("x")",
       "invalid message: invalid type: string \"x\", expected internally tagged enum ClientMsg at line 1 column 3"},
      {R"([])", "invalid message: missing field `type` at line 1 column 2"},
      {R"(["presence",{"index":1,"head":2}])",
       "invalid message: invalid length 1, expected struct variant ClientMsg::Presence with 2 elements at line 1 "
       "column 33"},
      {R"(["op"])",
       "invalid message: invalid length 0, expected struct variant ClientMsg::Op with 1 element at line 1 column 6"},
      {R"(["op",[],1])", "invalid message: invalid length 2, expected 1 element in sequence at line 1 column 11"},
      {R"(["op",[["splice",0,0]]])",
       "invalid message: invalid length 2, expected struct variant OpEntry::Splice with 3 elements at line 1 column "
       "23"},
      {R"({"type":"op","ops":[{"action":3,"pos":0,"del":0,"text":""}]})",
       "invalid message: invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 60"},
      {R"({"type":"op","ops":["x"]})",
       "invalid message: invalid type: string \"x\", expected internally tagged enum OpEntry at line 1 column 25"},
      {R"({"type":"op","ops":5})",
       "invalid message: invalid type: integer `5`, expected a sequence at line 1 column 21"},
      {R"({"type":"presence","cursor":5})",
       "invalid message: invalid type: integer `5`, expected struct CursorPos at line 1 column 30"},
      {R"({"type":"op","ops":[{"action":"mark","name":"bold","start":0,"end":1}]})",
       "invalid message: missing field `value` at line 1 column 71"},
      // The sequencing keys.
      {R"({"type":"op","ops":[],"version":"x"})",
       "invalid message: invalid type: string \"x\", expected u64 at line 1 column 35"},
      {R"({"type":"op","ops":[],"version":1,"version":2})",
       "invalid message: duplicate field `version` at line 1 column 43"},
      {R"({"type":"op","ops":[],"client_id":"skav:me"})",
       "invalid message: client_id must be 1 to 64 visible ASCII characters not starting with \"skav:\""},
      {R"({"type":"op","ops":[],"client_id":"a b"})",
       "invalid message: client_id must be 1 to 64 visible ASCII characters not starting with \"skav:\""},
      {R"({"type":"op","ops":[],"client_id":""})",
       "invalid message: client_id must be 1 to 64 visible ASCII characters not starting with \"skav:\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto r = read_client_msg(c.frame);
    // Must stop the test here, because the next line reads the error, which exists only for a
    // refused frame.
    ASSERT_FALSE(r);
    EXPECT_EQ(refusal_text(r.error()), c.told);
  }
  // The upper length limit from both sides: 64 characters pass and 65 do not. The raw literal ends
  // inside the open client_id string, and the last piece closes the quote and the object.
  EXPECT_TRUE(read_client_msg(R"({"type":"op","ops":[],"client_id":")" + std::string(64, 'c') + "\"}"));
  EXPECT_FALSE(read_client_msg(R"({"type":"op","ops":[],"client_id":")" + std::string(65, 'c') + "\"}"));
}

TEST(ClientMsg, AcceptedShapes) {
  // Reads a frame that should be an op. A gtest ASSERT cannot be used in a lambda that returns a
  // value, so a refusal is recorded with EXPECT and an empty ClientOp is returned. Checks below
  // that expect emptiness would pass on that fallback; the EXPECT inside is what fails the test
  // then. An accepted frame of another type makes std::get throw.
  auto op = [](const std::string& frame) {
    auto r = read_client_msg(frame);
    EXPECT_TRUE(r) << frame << ": " << (r ? "" : r.error().message());
    return r ? std::get<ClientOp>(*r) : ClientOp{};
  };
  // Tags last; unknown keys ignored; the array form at both levels; an
  // element's tag by index inside ops.
  for (const char* f :
       {R"({"ops":[{"text":"x","del":0,"pos":3,"action":"splice"}],"type":"op","client":"x"})",
        R"(["op",[["splice",3,0,"x"]]])", R"({"type":"op","ops":[{"action":0,"pos":3,"del":0,"text":"x"}]})",
        R"({"type":"op","ops":[["splice",3,0,"x"]]})"}) {
    auto o = op(f);
    // Guards the index into ops below, which would be out of range for a refused frame.
    ASSERT_EQ(o.ops.size(), 1u) << f;
    EXPECT_EQ(std::get<Splice>(o.ops[0]), (Splice{3, 0, "x"}));
    EXPECT_FALSE(o.version);
    // The first frame carries the key "client", which is unknown and must not be taken for
    // client_id.
    EXPECT_FALSE(o.client_id);
  }
  EXPECT_TRUE(op(R"({"type":"op","ops":[]})").ops.empty());

  auto seq = op(R"({"type":"op","ops":[],"version":7,"client_id":"tab-1"})");
  EXPECT_EQ(seq.version, 7u);
  EXPECT_EQ(seq.client_id, "tab-1");
  // An explicit null version reads the same as an absent one.
  EXPECT_FALSE(op(R"({"type":"op","ops":[],"version":null})").version);

  // The adjacent literals join into one frame with three ops, whose order must survive reading.
  auto mark = op(R"({"type":"op","ops":[{"action":"mark","name":"link","value":{"a":1},"start":0,"end":2},)"
                 R"({"action":"mark","name":"bold","value":null,"start":1,"end":2},)"
                 R"({"action":"unmark","name":"LINK","start":0,"end":1}]})");
  ASSERT_EQ(mark.ops.size(), 3u);
  EXPECT_EQ(json::to_compact(std::get<Mark>(mark.ops[0]).value).value(), R"({"a":1})");
  // A null value is accepted as a value, whereas leaving the key out is refused with "missing
  // field `value`".
  EXPECT_TRUE(std::get<Mark>(mark.ops[1]).value.is_null());
  // The name keeps its case; it is not folded to "link".
  EXPECT_EQ(std::get<Unmark>(mark.ops[2]).name, "LINK");

  for (const char* f :
       {R"({"type":"presence","cursor":{"index":4,"head":9}})",
        R"({"type":"presence","cursor":{"index":4,"head":9},"name":null})", R"({"type":"presence","cursor":[4,9]})"}) {
    auto r = read_client_msg(f);
    ASSERT_TRUE(r) << f;
    const auto& p = std::get<ClientPresence>(*r);
    // The array form [4,9] fills index first and head second, matching the object form.
    EXPECT_EQ(p.cursor, (CursorPos{4, 9}));
    EXPECT_FALSE(p.name);
  }
  auto sync = read_client_msg(R"({"doc":"AAAA","type":"sync"})");
  ASSERT_TRUE(sync);
  EXPECT_EQ(std::get<ClientSync>(*sync).doc, "AAAA");
}

TEST(ServerMsg, WrittenForms) {
  struct Case {
    ServerMsg msg;
    const char* json;
  };
  // An unset presence name is written as null, but a sync without its fourth member leaves out
  // "since" altogether. The error row needs the raw string delimiter j because its message ends in
  // a parenthesis followed by a quote, which would close a plain raw string early.
  const std::vector<Case> cases = {
      {ServerPresence{"u1", {2, 2}, std::nullopt},
       R"({"type":"presence","user_id":"u1","cursor":{"index":2,"head":2},"name":null})"},
      {ServerSync{"AAAA", 3, 2}, R"({"type":"sync","doc":"AAAA","version":3,"confirmed":2})"},
      // The batches after version 1 follow it.
      {ServerSync{"AAAA", 3, 2, 1}, R"({"type":"sync","doc":"AAAA","version":3,"confirmed":2,"since":1})"},
      {ServerOp{{Splice{1, 2, "é"}, Unmark{"bold", 0, 1}}, "anonymous", 4, "tab-1"},
       R"({"type":"op","ops":[{"action":"splice","pos":1,"del":2,"text":"é"},)"
       R"({"action":"unmark","name":"bold","start":0,"end":1}],"user_id":"anonymous","version":4,"client_id":"tab-1"})"},
      {ServerError{std::string(kRateLimited)}, R"j({"type":"error","message":"rate limit exceeded (max 100 msg/s)"})j"},
      {AccessRequest{"u2", "Notes/A"}, R"({"type":"access_request","user":"u2","page":"Notes/A"})"},
      {VisibilityModeChanged{"transparent", "hidden", "Ada"},
       R"({"type":"visibility_mode_changed","old_mode":"transparent","new_mode":"hidden","changed_by":"Ada"})"},
      {CommentAdded{"a", "u", "hi", "2026-01-01T00:00:00Z"},
       R"({"type":"comment","slug":"a","user":"u","text":"hi","at":"2026-01-01T00:00:00Z"})"},
      {ExternalEdit{{"a.md", "b.md"}}, R"({"type":"external_edit","files":["a.md","b.md"]})"},
      {AclViolation{"p", "u", "r"}, R"({"type":"acl_violation","page":"p","user_id":"u","reason":"r"})"},
      {ExternalMerge{"s", "AAAA", external_peer(), "content updated", {{0, 1}}},
       R"({"type":"external_merge","slug":"s","doc":"AAAA","source":{"name":"External","id":"external:fs",)"
       R"("is_agent":false},"summary":"content updated","changed_ranges":[{"start":0,"end":1}]})"},
      {Deleted{"p"}, R"({"type":"deleted","page":"p"})"},
  };
  for (const auto& c : cases) {
    auto text = write_server_msg(c.msg);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.json);
  }
}

// Relayed ops are written anew in the server's own order, unknown keys gone.
TEST(ServerMsg, RelayRewritesOps) {
  // The input has its keys in reverse order plus the unknown "zz", so an echo of the received text
  // could not pass.
  auto r = read_client_msg(R"({"type":"op","ops":[{"text":"x","zz":1,"del":0,"pos":3,"action":"splice"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(write_batch(std::get<ClientOp>(*r).ops).value(), R"([{"action":"splice","pos":3,"del":0,"text":"x"}])");
}

TEST(SummarizeMerge, Table) {
  struct Case {
    const char* old_text;
    const char* new_text;
    const char* summary;
    std::vector<ChangedRange> ranges;
  };
  // Ranges are half-open character offsets into the new text. In the first row B is at 3 to 4 and
  // c at 6 to 7, after two newlines each. Removed paragraphs have no place in the new text and so
  // give no range. An empty old text counts as one paragraph, so going from "" to two paragraphs
  // is one modified and one added. Paragraphs split at two newlines, so a third newline belongs to
  // the next one: "\nb" covers 3 to 5. Equal texts give the fallback summary.
  const std::vector<Case> cases = {
      {"a\n\nb", "a\n\nB\n\nc", "1 paragraph added, 1 paragraph modified", {{3, 4}, {6, 7}}},
      {"a\n\nb", "a\n\nb", "content updated", {}},
      {"a\n\nb\n\nc", "a", "2 paragraphs removed", {}},
      // Characters, not bytes: the first paragraph is one character long.
      {"\xc3\xa9\n\nx", "\xc3\xa9\n\ny", "1 paragraph modified", {{3, 4}}},
      {"", "", "content updated", {}},
      {"", "a\n\nb", "1 paragraph added, 1 paragraph modified", {{0, 1}, {3, 4}}},
      {"a", "a\n\n\nb", "1 paragraph added", {{3, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_text);
    auto s = summarize_merge(c.old_text, c.new_text);
    EXPECT_EQ(s.summary, c.summary);
    // Compares the whole vector, so the ranges must also come in text order.
    EXPECT_EQ(s.changed_ranges, c.ranges);
  }
}

}  // namespace
}  // namespace skav::collab
