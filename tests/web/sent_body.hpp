// In-process answers with the bytes they would send in `body`: a kept page
// or a built-in file shares its bytes rather than copying them there.
#pragma once

#include <string>

#include "http/message.hpp"

namespace skav::testing {

inline http::Response with_sent_body(http::Response r) {
  if (r.body.empty()) r.body = std::string(r.payload());
  r.shared_body = nullptr;
  r.fixed_body = {};
  return r;
}

}  // namespace skav::testing
