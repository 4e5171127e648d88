// The HTTP status of a failure, by its kind: the one place the web layer
// turns an error kind into a status (as the program entry does into an
// exit status).
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace skav::web {

int http_status(ErrorKind kind);
// The API envelope's code of a failure no handler names a code for.
std::string_view api_code_of(ErrorKind kind);

}  // namespace skav::web
