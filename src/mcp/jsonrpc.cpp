/*
 * Turns one JSON text into a Message or a ready-written error answer, and writes the answers that
 * handlers give. parse() works through its checks in a fixed order and stops at the first that
 * fails, so a text gets one reply however much is wrong with it. Nothing is kept between calls:
 * each answer has its own writer, opened by begin_answer() and closed by the function that called
 * it.
 */
#include "mcp/jsonrpc.hpp"

#include <utility>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace skav::mcp::jsonrpc {

namespace {

Parsed refused(const json::Value& id, int code, std::string_view message) {
  return Parsed{std::nullopt, error(id, code, message)};
}

bool valid_id(const json::Value& id) { return id.is_string() || id.is_number(); }

// Leaves the object open: the caller must add the result or error member and then end the object.
void begin_answer(json::Writer& w, const json::Value& id) {
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  write_value(w, id);
}

}  // namespace

Parsed parse(std::string_view text) {
  json::Reader r(text);
  json::Value v;
  if (!json::read_value(r, v) || !r.finish()) return refused(nullptr, kParseError, "Parse error: " + r.error_message());
  if (v.is_array()) return refused(nullptr, kInvalidRequest, "Invalid Request: batches are not supported");
  if (!v.is_object()) return refused(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object");

  const json::Value* id = v.find("id");
  // An error echoes the id when it is a string or a number; an id of true, or none, is answered
  // with null.
  const json::Value shown_id = id && valid_id(*id) ? *id : json::Value();
  const json::Value* version = v.find("jsonrpc");
  if (!version || !version->is_string() || version->as_string() != "2.0")
    return refused(shown_id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");

  Message m;
  const json::Value* method = v.find("method");
  if (!method) {
    // An answer to a request of ours; the server sends none, so it is
    // dropped, as is anything else without a method.
    if (id && (v.find("result") || v.find("error"))) {
      // The id is copied unchecked, since handle() drops a response by its kind.
      m.kind = Message::Kind::Response;
      m.id = *id;
      return Parsed{std::move(m), {}};
    }
    return refused(shown_id, kInvalidRequest, "Invalid Request: method missing");
  }
  if (!method->is_string()) return refused(shown_id, kInvalidRequest, "Invalid Request: method must be a string");
  // An id that is present but null is refused here, not taken for a notification.
  if (id && !valid_id(*id))
    return refused(nullptr, kInvalidRequest, "Invalid Request: id must be a string or a number");
  if (const json::Value* params = v.find("params")) {
    if (!params->is_object() && !params->is_array())
      return refused(shown_id, kInvalidRequest, "Invalid Request: params must be an object or an array");
    m.params = *params;
  }
  m.kind = id ? Message::Kind::Request : Message::Kind::Notification;
  if (id) m.id = *id;
  m.method = method->as_string();
  return Parsed{std::move(m), {}};
}

std::string result(const json::Value& id, const json::Value& value) {
  json::Writer w;
  begin_answer(w, id);
  w.key("result");
  write_value(w, value);
  w.end_object();
  return w.take();
}

// The callback runs before this returns, so it may refer to the caller's locals.
std::string result_written(const json::Value& id, FunctionRef<void(json::Writer&)> write_result) {
  json::Writer w;
  begin_answer(w, id);
  w.key("result");
  write_result(w);
  w.end_object();
  return w.take();
}

std::string error(const json::Value& id, int code, std::string_view message) {
  json::Writer w;
  begin_answer(w, id);
  w.key("error");
  w.begin_object();
  w.key("code");
  w.integer(code);
  w.key("message");
  w.string(message);
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace skav::mcp::jsonrpc
