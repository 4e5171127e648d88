/*
 * Assembles the data a lifecycle hook receives. build_context fills the part common to the events
 * from the parsed files, the link graph and the history; one of the set_ functions then adds what
 * belongs to a single event and returns the extra environment variables for it. The context is
 * changed in place, so build_context has to come first. check_findings and parse_extra_json
 * prepare further input from check results and command-line words.
 */
#include "hooks/lifecycle/context.hpp"

#include <unordered_set>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/utf8.hpp"
#include "history/service.hpp"
#include "hooks/env.hpp"
#include "scanner/frontmatter.hpp"
#include "scanner/names.hpp"

namespace skav::hooks::lifecycle {

config::HookContext build_context(std::string_view hook, const std::string& vault_root, std::string_view theme,
                                  std::string_view version, const std::vector<types::ParsedFile>& files,
                                  const graph::LinkGraph& graph) {
  config::HookContext ctx;
  ctx.hook = hook;
  ctx.vault_root = text::decode_lossy(vault_root);
  ctx.theme = theme;
  ctx.skav_version = version;

  const types::GraphStats stats = graph.stats(0);
  ctx.stats = {stats.pages, stats.links, stats.dead_links, stats.orphans};

  // Collected once, so that each page below needs only a hash lookup instead of another pass over
  // the orphans.
  std::unordered_set<std::string> orphans;
  for (types::OrphanPage& o : graph.orphans()) orphans.insert(std::move(o.page));

  ctx.pages.reserve(files.size());
  for (const types::ParsedFile& f : files) {
    config::HookPage p;
    p.name = f.page_name;
    p.path = text::decode_lossy(f.path);
    p.slug = scanner::page_slug(p.path);
    // Only a regular file is read: a FIFO in a page's place is not waited on.
    auto body = fs::read_state_file(vault_root + "/" + f.path, fs::kNoSizeLimit);
    // A file that is gone, cannot be read or is not UTF-8 gives an empty object, and the page
    // stays in the list. The read above uses the raw f.path, since the decoded p.path can differ
    // from the name on disk.
    p.frontmatter = body && *body && text::is_valid_utf8(**body) ? scanner::parse_frontmatter(**body, f.path)
                                                                 : json::Value(json::Value::Object{});
    // Frontmatter that parses to something else, such as a list, is replaced, so hooks can rely on
    // an object.
    if (!p.frontmatter.is_object()) p.frontmatter = json::Value(json::Value::Object{});
    for (graph::ForwardLink& l : graph.forward_links(f.page_name)) p.outlinks.push_back(std::move(l.target));
    for (graph::Backlink& b : graph.backlinks(f.page_name)) p.backlinks.push_back(std::move(b.source));
    p.is_orphan = orphans.count(f.page_name) > 0;
    ctx.pages.push_back(std::move(p));
  }
  ctx.history = history::hook_history_json(vault_root);
  // This is the depth of the running process, not yet raised for the hook about to start.
  ctx.hook_depth = inherited_depth();
  return ctx;
}

config::HookCheckSummary check_findings(const std::vector<types::ParsedFile>& files, const graph::LinkGraph& graph) {
  config::HookCheckSummary s;
  s.dead_links = graph.dead_links();
  s.orphans = graph.orphans();
  for (const types::ParsedFile& f : files)
    s.syntax_errors.insert(s.syntax_errors.end(), f.diagnostics.begin(), f.diagnostics.end());
  return s;
}

namespace {
// Gives the environment the same depth as the context carries.
std::pair<std::string, std::string> depth_pair(const config::HookContext& ctx) {
  return {std::string(kDepthVariable), std::to_string(ctx.hook_depth)};
}
}  // namespace

ExtraEnv set_pre_build(config::HookContext& ctx, std::string_view out_dir) {
  ctx.out_dir = std::string(out_dir);
  return {{"SKAV_OUT_DIR", std::string(out_dir)}};
}

ExtraEnv set_post_build(config::HookContext& ctx, std::string_view out_dir) {
  ctx.out_dir = std::string(out_dir);
  // Counts the pages already in the context, so it is 0 if build_context has not filled them.
  ctx.pages_rendered = ctx.pages.size();
  return {{"SKAV_OUT_DIR", std::string(out_dir)}};
}

ExtraEnv set_post_index(config::HookContext& ctx) {
  ctx.theme.clear();
  return {};
}

ExtraEnv set_post_check(config::HookContext& ctx, config::HookCheckSummary findings) {
  ctx.diagnostics = std::move(findings);
  return {};
}

ExtraEnv set_pre_serve(config::HookContext& ctx, std::uint16_t port) {
  ctx.port = port;
  return {{"SKAV_PORT", std::to_string(port)}};
}

ExtraEnv set_on_save(config::HookContext& ctx, config::HookSaved saved, std::optional<config::HookUser> user) {
  // The variables are copied out before `saved` is moved into the context; the other way round
  // they could be read from emptied strings. The setters below keep the same order.
  ExtraEnv env{{"SKAV_SAVED_FILE", saved.file}, {"SKAV_SAVED_PAGE", saved.page}, depth_pair(ctx)};
  ctx.saved = std::move(saved);
  ctx.user = std::move(user);
  return env;
}

ExtraEnv set_on_access_request(config::HookContext& ctx, config::HookAccessRequest request,
                               std::optional<config::HookUser> user) {
  ExtraEnv env{
      {"SKAV_ACCESS_REQUEST_USER", request.user_id}, {"SKAV_ACCESS_REQUEST_PAGE", request.page}, depth_pair(ctx)};
  ctx.access_request = std::move(request);
  ctx.user = std::move(user);
  return env;
}

// The count is of violations, not of distinct pages: two violations on Home give "2" and
// "Home,Home".
ExtraEnv set_on_acl_violation(config::HookContext& ctx, config::HookAclViolations violations) {
  std::string pages;
  for (const config::HookAclViolation& v : violations.violations) {
    if (!pages.empty()) pages += ',';
    pages += v.page;
  }
  ExtraEnv env{{"SKAV_ACL_VIOLATION_COUNT", std::to_string(violations.violations.size())},
               {"SKAV_ACL_VIOLATION_PAGES", std::move(pages)},
               depth_pair(ctx)};
  ctx.acl_violations = std::move(violations);
  return env;
}

ExtraEnv set_on_agent(config::HookContext& ctx, config::HookAgent agent) {
  ExtraEnv env{{"SKAV_AGENT_TASK", agent.task}};
  ctx.agent = std::move(agent);
  return env;
}

// The words are joined with single spaces before parsing, so an object the shell split into
// `{"a":` and `1}` is read as `{"a": 1}`. No words at all mean an empty object, while valid JSON
// of another kind, such as an array, is refused.
Result<json::Value::Object> parse_extra_json(const std::vector<std::string>& words) {
  if (words.empty()) return json::Value::Object{};
  std::string joined;
  for (const std::string& w : words) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  auto v = json::from_text<json::Value>(joined);
  if (!v) return fail(v.error().to_error().context("invalid JSON after --: " + joined));
  if (!v->is_object()) return fail("extra JSON after -- must be an object, got: " + joined);
  return std::move(v->as_object());
}

}  // namespace skav::hooks::lifecycle
