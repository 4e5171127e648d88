// The member of a JSON or TOML object that a test expects to be there.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace skav::testing {

// The entry under `key`; a missing one fails the test with its name (by an
// exception, which the test reports) where dereferencing find() would read
// through a null pointer.
template <class Object>
const auto& member(const Object& v, std::string_view key) {
  const auto* m = v.find(key);
  if (m == nullptr) throw std::out_of_range("no member \"" + std::string(key) + "\"");
  return *m;
}

}  // namespace skav::testing
