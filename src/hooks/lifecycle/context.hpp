// Building the HookContext a lifecycle hook reads, and filling in what each
// point adds to it: its own fields, and the extra environment variables the
// runner passes on. A point's raiser builds the context only once it knows
// a hook will run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/hook_payload.hpp"
#include "graph/link_graph.hpp"
#include "types/page.hpp"

namespace skav::hooks::lifecycle {

using ExtraEnv = std::vector<std::pair<std::string, std::string>>;

// The pages (frontmatter read afresh from each file), the graph counts and
// the history summary. `hook_depth` is the depth of the skav raising the
// point (0 unless a hook started it).
config::HookContext build_context(std::string_view hook, const std::string& vault_root, std::string_view theme,
                                  std::string_view version, const std::vector<types::ParsedFile>& files,
                                  const graph::LinkGraph& graph);

// The findings of `check`: every dead link, orphan and scanner diagnostic.
config::HookCheckSummary check_findings(const std::vector<types::ParsedFile>& files, const graph::LinkGraph& graph);

// What each point sets; each returns the point's extra environment. The
// depth variable they pass is the raising depth, never a fresh "0".
ExtraEnv set_pre_build(config::HookContext& ctx, std::string_view out_dir);
ExtraEnv set_post_build(config::HookContext& ctx, std::string_view out_dir);
ExtraEnv set_post_index(config::HookContext& ctx);
ExtraEnv set_post_check(config::HookContext& ctx, config::HookCheckSummary findings);
ExtraEnv set_pre_serve(config::HookContext& ctx, std::uint16_t port);
ExtraEnv set_on_save(config::HookContext& ctx, config::HookSaved saved, std::optional<config::HookUser> user);
ExtraEnv set_on_access_request(config::HookContext& ctx, config::HookAccessRequest request,
                               std::optional<config::HookUser> user);
ExtraEnv set_on_acl_violation(config::HookContext& ctx, config::HookAclViolations violations);
ExtraEnv set_on_agent(config::HookContext& ctx, config::HookAgent agent);

// The words after `--` joined with single spaces, read as a JSON object;
// no words give the empty object. Fails with "invalid JSON after --: <text>"
// (the reader's error as cause) or "extra JSON after -- must be an object,
// got: <text>".
Result<json::Value::Object> parse_extra_json(const std::vector<std::string>& words);

}  // namespace skav::hooks::lifecycle
