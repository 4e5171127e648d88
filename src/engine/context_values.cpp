// Records as template values: each record's declared shape, as a mapping
// with its keys in byte order as every generic JSON object holds them.
#include "base/json/record_value.hpp"
#include "engine/context.hpp"

namespace skav::engine::context {

json::Value to_value(const Breadcrumb& b) { return json::record_value(b); }
json::Value to_value(const std::vector<Breadcrumb>& l) { return json::list_value(l); }
json::Value to_value(const PageContext& p) { return json::record_value(p); }
json::Value to_value(const PageLink& p) { return json::record_value(p); }
json::Value to_value(const FolderNode& n) { return json::record_value(n); }
json::Value to_value(const std::vector<FolderNode>& nodes) { return json::list_value(nodes); }
json::Value to_value(const SiteContext& s) { return json::record_value(s); }
json::Value to_value(const FolderContext& f) { return json::record_value(f); }
json::Value to_value(const TagIndex& t) { return json::record_value(t); }

}  // namespace skav::engine::context
