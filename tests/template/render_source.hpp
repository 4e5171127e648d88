// A template source compiled and rendered at once, for the engine's tests.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "template/environment.hpp"

namespace skav::templating::testing {

inline TResult<std::string> render_source(const Environment& env, std::string_view name, std::string_view source,
                                          const json::Value& context) {
  auto t = env.compile(name, source);
  if (!t) return tl::unexpected(t.error());
  return env.render(*t, Value::from_json(context));
}

}  // namespace skav::templating::testing
