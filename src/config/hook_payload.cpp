/*
 * Builds user records for changes made outside the user store and turns a HookContext into text,
 * either straight from its declared shape or through a generic value whose top-level keys can be
 * replaced.
 */
#include "config/hook_payload.hpp"

namespace skav::config {

HookUser HookUser::external(std::string_view name, std::string_view source) {
  HookUser u;
  u.id = "external:" + std::string(source);
  u.name = name;
  u.is_external.value = true;
  return u;
}

HookUser HookUser::external_filesystem() { return external("(external)", "filesystem"); }

Result<std::string> HookContext::to_json() const {
  auto text = json::to_compact(*this);
  if (!text) return fail(text.error().to_error());
  return std::move(*text);
}

Result<std::string> HookContext::to_merged_json(const json::Value::Object& extra) const {
  auto v = json::to_value(*this);
  if (!v) return fail(v.error().to_error());
  // HookContext's shape is a record, so the value is an object here.
  json::Value::Object& top = v->as_object();
  for (const auto& [key, value] : extra) top[key] = value;
  auto text = json::to_compact(*v);
  if (!text) return fail(text.error().to_error());
  return std::move(*text);
}

}  // namespace skav::config
