#include "web/status.hpp"

namespace skav::web {

int http_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Usage: return 400;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::Refused: return 403;
    case ErrorKind::Invalid: return 422;
    // A name no file may have: the request's fault, whether the name came
    // in the path or in the body (414 would speak of the target alone).
    case ErrorKind::NameTooLong: return 400;
    case ErrorKind::TooLarge: return 413;
    case ErrorKind::NoSpace: return 507;
    // A vault the server may not write (read-only, or not its files): the
    // server cannot mend that by itself, and trying again will not help.
    case ErrorKind::NotPermitted: return 403;
    case ErrorKind::Failure: break;
  }
  return 500;
}

std::string_view api_code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Usage: return "INVALID_REQUEST";
    case ErrorKind::NotFound: return "NOT_FOUND";
    case ErrorKind::Conflict: return "CONFLICT";
    case ErrorKind::Refused:
    case ErrorKind::NotPermitted: return "FORBIDDEN";
    case ErrorKind::Invalid: return "INVALID_CONTENT";
    case ErrorKind::Failure:
    case ErrorKind::NameTooLong:
    case ErrorKind::TooLarge:
    case ErrorKind::NoSpace: break;
  }
  return "INTERNAL_ERROR";
}

}  // namespace skav::web
