/*
 * Builds the plain-text 501 answer for routes that cannot serve.
 */
#include "web/route_set.hpp"

namespace skav::web {

http::Response not_available_yet() { return http::Response::text(501, "not available yet"); }

}  // namespace skav::web
