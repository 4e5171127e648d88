/*
 * Writes the JSON envelope of API answers and builds the error responses that handlers share. A
 * success is written in two halves around the payload, while enveloped failures pass through
 * api_error_text. The status mostly follows from the error's kind; rejections, invalid tokens and
 * stale versions set their own.
 */
#include "web/api.hpp"

#include "web/status.hpp"

namespace skav::web {

namespace detail {

// Stops right after the data key, so the caller must write exactly one value before calling
// finish, which closes the object and takes the text.
void begin_success(json::Writer& w) {
  w.begin_object();
  w.key("ok");
  w.boolean(true);
  w.key("data");
}

std::string finish(json::Writer& w) {
  w.end_object();
  return w.take();
}

}  // namespace detail

std::string api_error_text(const ApiError& error) {
  json::Writer w(json::Layout::Compact);
  w.begin_object();
  w.key("ok");
  w.boolean(false);
  w.key("error");
  w.begin_object();
  w.key("code");
  w.string(error.code);
  w.key("message");
  w.string(error.message);
  if (!error.proof.empty()) {
    w.key("proof");
    w.begin_array();
    for (const std::string& p : error.proof) w.string(p);
    w.end_array();
  }
  w.end_object();
  w.end_object();
  return w.take();
}

http::Response api_error(const Error& error) { return api_error(error, api_code_of(error.kind())); }

http::Response api_rejection(const http::Rejection& rejection) {
  // 415 and 413 are about the request's form, not its content; their codes
  // are the framework's own.
  std::string_view code = api_code::kInvalidRequest;
  if (rejection.status == 415) code = "UNSUPPORTED_MEDIA_TYPE";
  else if (rejection.status == 413) code = "PAYLOAD_TOO_LARGE";
  return http::Response::json(rejection.status, api_error_text({code, rejection.text, {}}));
}

http::Response text_error(const Error& error, std::string_view prefix) {
  return http::Response::text(http_status(error.kind()), std::string(prefix) + error.message());
}

http::Response api_error(const Error& error, std::string_view code) {
  return http::Response::json(http_status(error.kind()), api_error_text({code, error.message(), {}}));
}

// Wraps the refusal in an Error so that its status comes from the kind, as for any other failure.
http::Response api_error(ErrorKind kind, std::string_view code, std::string_view message) {
  return api_error(Error::problem(kind, std::string(message)), code);
}

// No kind means "who are you": the one 401 of the envelope.
http::Response invalid_token(std::string_view message) {
  return http::Response::json(401, api_error_text({api_code::kInvalidToken, std::string(message), {}}));
}

http::Response read_denied() {
  return api_error(ErrorKind::Refused, api_code::kAclDenied, "you do not have read access to this page");
}

http::Response edit_denied() {
  return api_error(ErrorKind::Refused, api_code::kAclDenied, "you do not have edit access to this page");
}

// Matches by substring, so a code may stand anywhere in the message. Changing the kind changes
// both status and code: a text with SNAPSHOT_NOT_FOUND is answered with NotFound's pair, and the
// text itself stays as the message.
http::Response history_error_response(const Error& error) {
  const std::string& text = error.message();
  Error shown = Error::problem(error.kind(), text);
  for (std::string_view code : {"NO_HISTORY", "SNAPSHOT_NOT_FOUND", "PAGE_NOT_FOUND"})
    if (text.find(code) != std::string::npos) {
      shown = std::move(shown).with_kind(ErrorKind::NotFound);
      break;
    }
  return api_error(shown);
}

// Both formats carry the same message, which depends on whether the page has a file.
http::Response stale_version(const std::string& current, bool json) {
  const std::string message = current.empty()
                                  ? std::string("If-Match names a version, but the page has no file")
                                  : "If-Match does not name the page's current version; its hash is now " + current;
  http::Response res = json ? http::Response::json(412, api_error_text({api_code::kPreconditionFailed, message, {}}))
                            : http::Response::text(412, message);
  // Entity tags are quoted in HTTP, so a hash ab12 goes out as "ab12". Without a file there is no
  // version to name, and the header is left out.
  if (!current.empty()) res.headers.set("ETag", "\"" + current + "\"");
  return res;
}

}  // namespace skav::web
