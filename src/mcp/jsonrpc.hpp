// The JSON-RPC 2.0 core of the MCP server, independent of any transport:
// one message in as text, one answer out as compact JSON text without a
// line break. Batches are refused; MCP has none since 2025-06-18.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/function_ref.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace skav::mcp::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The largest message a transport accepts; a longer one is answered with
// kParseError "message too large" and skipped.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{8} << 20;
inline constexpr std::string_view kTooLarge = "message too large";

// One incoming message, decoded.
struct Message {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Request;
  json::Value id;      // a request's id (a string or a number)
  std::string method;  // requests and notifications
  json::Value params;  // null when absent; otherwise an object or an array
};

// A message, or the error answer the text gets instead (a parse error, an
// invalid request), never both.
struct Parsed {
  std::optional<Message> message;
  std::string reply;
};
Parsed parse(std::string_view text);

// An error the handler answers with.
struct RpcError {
  int code = kInternalError;
  std::string message;
};

// The answer lines.
std::string result(const json::Value& id, const json::Value& result);
// The result is what `write_result` writes: one JSON value, written in
// place, so a large one is not copied into the answer.
std::string result_written(const json::Value& id, FunctionRef<void(json::Writer&)> write_result);
std::string error(const json::Value& id, int code, std::string_view message);
inline std::string error(const json::Value& id, const RpcError& e) { return error(id, e.code, e.message); }

}  // namespace skav::mcp::jsonrpc
