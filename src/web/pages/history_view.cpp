/*
 * Builds the HTML answers for the vault's change list and for a single page's past. Both take
 * their data from the reader's IndexViews and the git handle, turn it into JSON values and pass it
 * to an engine renderer, whose result goes through one shared helper. The page view asks the
 * access gate before it gathers anything; the vault view has no page to ask about and instead
 * filters by the viewer's denials.
 */
#include "web/pages/history_view.hpp"

#include "web/pages/server_pages.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "collab/wal.hpp"
#include "engine/render.hpp"
#include "history/git_commit.hpp"
#include "vault/change.hpp"
#include "web/pages/page_view.hpp"
#include "web/pages/server_pages.hpp"
#include "web/services/access.hpp"
#include "web/services/recent_commits.hpp"

namespace skav::web {

namespace {

// The most commits a page's history, and the vault's, lists.
constexpr std::size_t kPageCommitLimit = 100;

using Clock = std::chrono::steady_clock;

// A failed render becomes the 500 error page. The lambda may hold `cache` by reference because
// template_error_response calls it before returning.
http::Response rendered(const ViewCache& cache, engine::RenderResult<std::string> html) {
  if (!html) return template_error_response(html.error(), [&cache](std::string_view l) { cache.log(l); });
  return http::Response::html(200, std::move(*html));
}

// Live edits not yet flushed to the page's file.
bool has_draft(const AppState& state, std::string_view slug) {
  if (!state.crdt_dir) return false;
  struct stat st {};
  const std::string path = collab::wal_path(*state.crdt_dir, slug);
  // A log that is missing and one of zero length both mean there is no draft.
  return ::stat(path.c_str(), &st) == 0 && st.st_size != 0;
}

}  // namespace

http::Response vault_history_view(const AppState& state, const IndexViews& views,
                                  const templating::TemplateRenderer& renderer, const Viewer& viewer) {
  // Taken before the site is built, so the logged duration includes that work.
  const auto start = Clock::now();
  const auto site = views.site_for(*viewer.denied);
  // The reader's views hold the history as the reader's vault recorded it.
  const json::Value* changes = &views.history().recent_changes();
  const std::vector<float> points = site::sparkline_points(site->site->history);
  // The vault's git log, as a page's history shows the page's, without what
  // the reader may not see.
  const json::Value commits(recent_git_edits(state.git, kPageCommitLimit, viewer.unseen_paths()));
  http::Response r =
      rendered(*state.views, engine::render_vault_history(renderer, *site->value, *changes, points, "serve", commits));
  if (state.views->verbose())
    state.views->log(fmt::format("[skav] history-route: path=/_history entries={} duration_ms={}",
                                 changes->as_array().size(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  return r;
}

http::Response page_history_view(const AppState& state, const IndexViews& views,
                                 const templating::TemplateRenderer& renderer, const Viewer& viewer,
                                 std::string_view page) {
  const engine::VaultIndex& index = views.index();
  // Hidden and missing pages share the default branch below, so the answer does not tell a reader
  // that a hidden page exists.
  const Verdict v = resolve(state, index, page, gate_caller(state, viewer.caller), GateAction::read);
  switch (v.seen()) {
    case Sight::show: break;
    case Sight::restricted: return access_denied_page(state, v.page, v.key);
    default: return not_found_page(state, page);
  }
  // `file` may be dereferenced because only Sight::show gets this far.
  const types::ParsedFile& f = index.files()[*v.file];
  // A reference into the verdict, which must therefore outlive the render. It is the page's key
  // and not the address as typed.
  const std::string& slug = v.key;

  // Stays a valid empty list when there is no repository or the history cannot be serialized, so
  // the template has JSON either way.
  std::string commits = "[]";
  if (state.git && state.git->present()) {
    if (auto text = json::to_compact(state.git->file_history(f.path, history::git_commit::kFileHistoryLimit)))
      commits = std::move(*text);
  }
  // Null stands for a page without an evolution or one that failed to convert. The `v` in the
  // inner condition is a different variable from the verdict and leaves `slug` untouched.
  json::Value evolution = nullptr;
  if (auto evo = views.history().page_evolution(f.page_name))
    if (auto v = json::to_value(*evo)) evolution = std::move(*v);
  const std::vector<engine::context::Breadcrumb> crumbs = engine::context::breadcrumbs(slug);
  // The site view is a temporary here; it lives until the full expression ends, which is after the
  // render has used it.
  return rendered(*state.views, engine::render_page_history(renderer, *views.site_for(*viewer.denied)->value,
                                                            {.page_title = f.page_name,
                                                             .page_slug = slug,
                                                             .breadcrumbs = crumbs,
                                                             .history_json = commits,
                                                             .page_history = evolution,
                                                             .has_draft = has_draft(state, slug)},
                                                            "serve"));
}

}  // namespace skav::web
