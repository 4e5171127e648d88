/*
 * Copies a discovered hook set into rows for output, keeping its order and including hooks that
 * are not executable.
 */
#include "hooks/lifecycle/listing.hpp"

namespace skav::hooks::lifecycle {

HookList list_hooks(const LifecycleHookSet& set) {
  HookList list;
  list.hooks.reserve(set.hooks.size());
  for (const LifecycleHook& h : set.hooks)
    list.hooks.push_back({h.name, std::string(to_string(h.source)), h.path, h.executable});
  list.total = set.hooks.size();
  return list;
}

}  // namespace skav::hooks::lifecycle
