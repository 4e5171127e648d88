// The records handed to lifecycle hooks: HookContext on a hook program's
// standard input, with the pages, counts, findings and the payload of the
// event that started the hook. They are only written, as compact JSON in
// the order of the declarations; `hook run` and `agent run` write the
// generic form instead, every object's keys sorted, with extra keys merged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "types/page.hpp"
#include "types/results.hpp"

namespace skav::config {

// A boolean key that is written only when true.
struct TrueFlag {
  bool value = false;
  bool empty() const { return !value; }
  friend bool operator==(const TrueFlag&, const TrueFlag&) = default;
};

struct HookPage {
  std::string name;
  std::string path;
  std::string slug;
  json::Value frontmatter;
  std::vector<std::string> outlinks;
  std::vector<std::string> backlinks;
  bool is_orphan = false;
};

struct HookStats {
  std::uint64_t total_pages = 0;
  std::uint64_t total_links = 0;
  std::uint64_t dead_links = 0;  // counts, not lists
  std::uint64_t orphans = 0;
};

struct HookCheckSummary {
  std::vector<types::DeadLink> dead_links;
  std::vector<types::OrphanPage> orphans;
  std::vector<types::Diagnostic> syntax_errors;
};

// A flag written when true, and when false only once `said` is set: the
// web save's on-save input says "is_external": false outright, the other
// on-save inputs leave a false one out.
struct SaidFlag {
  bool value = false;
  bool said = false;
  bool empty() const { return !value && !said; }
  friend bool operator==(const SaidFlag&, const SaidFlag&) = default;
};

struct HookSaved {
  std::string file;
  std::string page;
  std::uint64_t content_length = 0;
  SaidFlag is_external;
};

struct HookUser {
  std::string id;
  std::string name;
  bool is_agent = false;
  std::vector<std::string> roles;
  TrueFlag is_external;

  // Someone outside the server's user store: id "external:<source>".
  static HookUser external(std::string_view name, std::string_view source);
  // The fixed user of changes of unknown origin: "external:filesystem".
  static HookUser external_filesystem();
};

struct HookAgent {
  std::string task;
  std::vector<std::string> target_pages;  // empty: the whole vault
  std::uint32_t budget_tokens = 0;        // 0: unlimited
};

struct HookAccessRequest {
  std::string user_id;
  std::string user_name;
  std::string page;
  std::string requested_at;  // YYYY-MM-DDTHH:MM:SSZ
};

struct HookAclViolation {
  std::string page;
  std::string user_id;
  std::string action;
  std::string reason;
};

struct HookAclViolations {
  std::vector<HookAclViolation> violations;
};

struct HookContext {
  std::string hook;
  std::string vault_root;
  std::string theme;
  std::string skav_version;
  std::vector<HookPage> pages;
  HookStats stats;
  json::Value history;  // null when the history cannot be opened
  std::optional<std::string> out_dir;
  std::optional<std::uint64_t> pages_rendered;
  std::optional<std::uint16_t> port;
  std::optional<HookCheckSummary> diagnostics;
  std::optional<HookSaved> saved;
  std::optional<HookUser> user;  // written as null when none
  std::uint32_t hook_depth = 0;
  std::optional<HookAgent> agent;
  std::optional<HookAccessRequest> access_request;
  std::optional<HookAclViolations> acl_violations;

  // The compact JSON text in declaration order.
  Result<std::string> to_json() const;
  // The generic form with `extra`'s keys set at the top level (replacing
  // keys of the same name), written compact with every object's keys
  // sorted.
  Result<std::string> to_merged_json(const json::Value::Object& extra = {}) const;
};

// --- shapes ------------------------------------------------------------------------------

constexpr auto json_shape(json::Of<HookPage>) {
  using P = HookPage;
  using json::field;
  return json::record<P>("HookPage", field("name", &P::name), field("path", &P::path), field("slug", &P::slug),
                         field("frontmatter", &P::frontmatter), field("outlinks", &P::outlinks),
                         field("backlinks", &P::backlinks), field("is_orphan", &P::is_orphan));
}
constexpr auto json_shape(json::Of<HookStats>) {
  using S = HookStats;
  using json::field;
  return json::record<S>("HookStats", field("total_pages", &S::total_pages), field("total_links", &S::total_links),
                         field("dead_links", &S::dead_links), field("orphans", &S::orphans));
}
constexpr auto json_shape(json::Of<HookCheckSummary>) {
  using C = HookCheckSummary;
  using json::field;
  return json::record<C>("HookCheckSummary", field("dead_links", &C::dead_links), field("orphans", &C::orphans),
                         field("syntax_errors", &C::syntax_errors));
}
constexpr auto json_shape(json::Of<HookSaved>) {
  using S = HookSaved;
  using json::field;
  return json::record<S>("HookSaved", field("file", &S::file), field("page", &S::page),
                         field("content_length", &S::content_length),
                         field("is_external", &S::is_external).omit_if_empty().defaulted());
}
constexpr auto json_shape(json::Of<HookUser>) {
  using U = HookUser;
  using json::field;
  return json::record<U>("HookUser", field("id", &U::id), field("name", &U::name), field("is_agent", &U::is_agent),
                         field("roles", &U::roles), field("is_external", &U::is_external).omit_if_empty().defaulted());
}
constexpr auto json_shape(json::Of<HookAgent>) {
  using A = HookAgent;
  using json::field;
  return json::record<A>("HookAgent", field("task", &A::task), field("target_pages", &A::target_pages),
                         field("budget_tokens", &A::budget_tokens));
}
constexpr auto json_shape(json::Of<HookAccessRequest>) {
  using R = HookAccessRequest;
  using json::field;
  return json::record<R>("HookAccessRequest", field("user_id", &R::user_id), field("user_name", &R::user_name),
                         field("page", &R::page), field("requested_at", &R::requested_at));
}
constexpr auto json_shape(json::Of<HookAclViolation>) {
  using V = HookAclViolation;
  using json::field;
  return json::record<V>("HookAclViolation", field("page", &V::page), field("user_id", &V::user_id),
                         field("action", &V::action), field("reason", &V::reason));
}
constexpr auto json_shape(json::Of<HookAclViolations>) {
  return json::record<HookAclViolations>("HookAclViolations",
                                         json::field("violations", &HookAclViolations::violations));
}
constexpr auto json_shape(json::Of<HookContext>) {
  using C = HookContext;
  using json::field;
  return json::record<C>(
      "HookContext", field("hook", &C::hook), field("vault_root", &C::vault_root), field("theme", &C::theme),
      field("skav_version", &C::skav_version), field("pages", &C::pages), field("stats", &C::stats),
      field("history", &C::history), field("out_dir", &C::out_dir).omit_if_none(),
      field("pages_rendered", &C::pages_rendered).omit_if_none(), field("port", &C::port).omit_if_none(),
      field("diagnostics", &C::diagnostics).omit_if_none(), field("saved", &C::saved).omit_if_none(),
      field("user", &C::user), field("hook_depth", &C::hook_depth), field("agent", &C::agent).omit_if_none(),
      field("access_request", &C::access_request).omit_if_none(),
      field("acl_violations", &C::acl_violations).omit_if_none());
}

}  // namespace skav::config

namespace skav::json {
template <>
struct Codec<config::TrueFlag> {
  static bool read(Reader& r, config::TrueFlag& out) { return Codec<bool>::read(r, out.value); }
  static void write(Writer& w, const config::TrueFlag& v) { w.boolean(v.value); }
};
template <>
struct Codec<config::SaidFlag> {
  static bool read(Reader& r, config::SaidFlag& out) {
    out.said = true;
    return Codec<bool>::read(r, out.value);
  }
  static void write(Writer& w, const config::SaidFlag& v) { w.boolean(v.value); }
};
}  // namespace skav::json
