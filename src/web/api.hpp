// The JSON envelope of every web API answer ({"ok":true,"data":...} or
// {"ok":false,"error":{"code":...,"message":...,"proof":[...]}}), compact,
// and the small error answers the route handlers share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "http/extract.hpp"
#include "http/message.hpp"

namespace skav::web {

// The codes of the API's failures.
namespace api_code {
inline constexpr std::string_view kInvalidToken = "INVALID_TOKEN";
inline constexpr std::string_view kAclDenied = "ACL_DENIED";
inline constexpr std::string_view kNotFound = "NOT_FOUND";
inline constexpr std::string_view kInternalError = "INTERNAL_ERROR";
inline constexpr std::string_view kCrdtConflict = "CRDT_CONFLICT";
inline constexpr std::string_view kInvalidAction = "INVALID_ACTION";
inline constexpr std::string_view kCommentTooLong = "COMMENT_TOO_LONG";
inline constexpr std::string_view kEmptyComment = "EMPTY_COMMENT";
inline constexpr std::string_view kCsrfMissing = "CSRF_MISSING";
inline constexpr std::string_view kCsrfMismatch = "CSRF_MISMATCH";
inline constexpr std::string_view kInvalidPage = "INVALID_PAGE";
inline constexpr std::string_view kInvalidPath = "INVALID_PATH";
inline constexpr std::string_view kInvalidVersion = "INVALID_VERSION";
inline constexpr std::string_view kInvalidQuery = "INVALID_QUERY";
inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";
inline constexpr std::string_view kPreconditionFailed = "PRECONDITION_FAILED";
inline constexpr std::string_view kMethodNotAllowed = "METHOD_NOT_ALLOWED";
}  // namespace api_code

struct ApiError {
  std::string_view code;  // one of api_code, never built at run time
  std::string message;
  std::vector<std::string> proof;  // left out when empty
};

// The empty payload: `data` is written as null.
using Empty = std::monostate;

namespace detail {
void begin_success(json::Writer& w);
std::string finish(json::Writer& w);
}  // namespace detail

// {"ok":true,"data":<payload>}.
template <class T>
std::string api_success_text(const T& data) {
  json::Writer w(json::Layout::Compact);
  detail::begin_success(w);
  json::write(w, data);
  return detail::finish(w);
}
// {"ok":false,"error":{...}}.
std::string api_error_text(const ApiError& error);

template <class T>
http::Response api_success(const T& data, int status = 200) {
  return http::Response::json(status, api_success_text(data));
}
// A failure's answer: the status its kind gives (http_status), `code` (by
// default the kind's, api_code) and the error's message.
http::Response api_error(const Error& error);
http::Response api_error(const Error& error, std::string_view code);
// The same for a refusal the handler decides itself.
http::Response api_error(ErrorKind kind, std::string_view code, std::string_view message);

// The framework's refusal of a query string or body (its own status) in
// the envelope, for a JSON route.
http::Response api_rejection(const http::Rejection& rejection);

// The plain-text answer of a failure: the status its kind gives, the text
// `prefix` followed by the error's message.
http::Response text_error(const Error& error, std::string_view prefix = {});

// The three refusals of the access gate.
http::Response invalid_token(std::string_view message = "valid session or agent token required");
http::Response read_denied();
http::Response edit_denied();

// A failed history query in the envelope: 404 when its outermost message
// names NO_HISTORY, SNAPSHOT_NOT_FOUND or PAGE_NOT_FOUND anywhere, else the
// status of its kind.
http::Response history_error_response(const Error& error);

// The refusal (412) of a write whose If-Match names another version than
// the page's `current` hash (empty: the page has no file), in the envelope
// or as plain text; the hash also goes out as the ETag.
http::Response stale_version(const std::string& current, bool json);

}  // namespace skav::web
