// `hook list`: the discovered lifecycle hooks as rows, in discovery order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "hooks/lifecycle/lifecycle.hpp"

namespace skav::hooks::lifecycle {

// Holds its own strings, so rows stay valid after the hook set they were made from is gone.
struct HookListRow {
  std::string name;
  std::string source;  // "theme" or "vault"
  std::string path;
  bool executable = false;
};
// Ties each JSON key to its member; renaming a key here changes the output that users of the
// listing read.
constexpr auto json_shape(json::Of<HookListRow>) {
  using R = HookListRow;
  using json::field;
  return json::record<R>("HookListRow", field("name", &R::name), field("source", &R::source), field("path", &R::path),
                         field("executable", &R::executable));
}

// `total` equals the number of rows, so it also counts hooks that are not executable.
struct HookList {
  std::vector<HookListRow> hooks;
  std::uint64_t total = 0;
};
constexpr auto json_shape(json::Of<HookList>) {
  return json::record<HookList>("HookList", json::field("hooks", &HookList::hooks),
                                json::field("total", &HookList::total));
}

HookList list_hooks(const LifecycleHookSet& set);

}  // namespace skav::hooks::lifecycle
