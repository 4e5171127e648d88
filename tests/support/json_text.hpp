// A JSON text a test expects to read.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

namespace skav::testing {

// The value of `text`; a text that is not JSON fails the test (naming it)
// and gives null.
inline json::Value parse_json(const std::string& text) {
  auto v = json::from_text<json::Value>(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

}  // namespace skav::testing
