/*
 * Answers the history requests. The GET handlers read a typed query, settle who asks and what that
 * person may not see, then call a history job or, for a file diff, the git repository, and send
 * the result as bare JSON. A result that is not ready yet goes out as 202 with the status
 * "pending". Restore is the one handler that writes: it checks the page, the caller's rights and
 * If-Match before it touches the file, then reloads the live document and records the change.
 */
#include "web/routes/history_api.hpp"

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "collab/flush.hpp"
#include "collab/hub.hpp"
#include "collab/store.hpp"
#include "history/git_commit.hpp"
#include "http/extract.hpp"
#include "vault/change.hpp"
#include "vault/reindex.hpp"
#include "web/api.hpp"
#include "web/layers/layers.hpp"
#include "web/layers/sign_in.hpp"
#include "web/routes/records.hpp"
#include "web/routes/route_support.hpp"
#include "web/services/access.hpp"
#include "web/services/history_jobs.hpp"
#include "web/services/page_writes.hpp"
#include "web/services/vault_index.hpp"
#include "web/status.hpp"

namespace skav::web {

namespace {

using http::Method;

// Used when a request names no limit, by both the vault log and the history of one page.
constexpr std::size_t kDefaultHistoryLimit = 50;

// The answer records, keys in byte order; the history records keep theirs.
struct SnapshotAt {
  std::string change_id;
  std::string timestamp;
  std::optional<std::string> vault_root_hash;
};
constexpr auto json_shape(json::Of<SnapshotAt>) {
  return json::record<SnapshotAt>("SnapshotAt", json::field("change_id", &SnapshotAt::change_id),
                                  json::field("timestamp", &SnapshotAt::timestamp),
                                  json::field("vault_root_hash", &SnapshotAt::vault_root_hash));
}
struct SnapshotRef {
  std::string change_id;
  std::string timestamp;
};
constexpr auto json_shape(json::Of<SnapshotRef>) {
  return json::record<SnapshotRef>("SnapshotRef", json::field("change_id", &SnapshotRef::change_id),
                                   json::field("timestamp", &SnapshotRef::timestamp));
}
struct AtReply {
  // Empty while the answer is pending, so a client must go by the status and not by the length of
  // the list.
  std::vector<json::Value> pages;
  SnapshotAt snapshot;
  // "ok" goes with a 200 and a page list, "pending" with a 202 and none.
  std::string status;
};
constexpr auto json_shape(json::Of<AtReply>) {
  return json::record<AtReply>("AtReply", json::field("pages", &AtReply::pages),
                               json::field("snapshot", &AtReply::snapshot), json::field("status", &AtReply::status));
}
// The finished diff, sent with 200. It has no status key; DiffPending takes its place while there
// is no delta.
struct DiffReply {
  history::SnapshotDelta delta;
  SnapshotRef from;
  SnapshotRef to;
};
constexpr auto json_shape(json::Of<DiffReply>) {
  return json::record<DiffReply>("DiffReply", json::field("delta", &DiffReply::delta),
                                 json::field("from", &DiffReply::from), json::field("to", &DiffReply::to));
}
// Sent with 202 when the job found both snapshots but has no delta: the client still learns which
// two changes its times stand for.
struct DiffPending {
  SnapshotRef from;
  std::string status;
  SnapshotRef to;
};
constexpr auto json_shape(json::Of<DiffPending>) {
  return json::record<DiffPending>("DiffPending", json::field("from", &DiffPending::from),
                                   json::field("status", &DiffPending::status), json::field("to", &DiffPending::to));
}

// Serializes before it builds the answer, so a value that cannot be written becomes an internal
// error and never goes out under the caller's status.
template <class T>
http::Response bare_json(int status, const T& value) {
  auto text = json::to_compact(value);
  if (!text) return api_error(ErrorKind::Failure, api_code::kInternalError, text.error().message());
  return http::Response::json(status, std::move(*text));
}

// The query records declare these keys optional, so their absence passes extraction and is refused
// here, with the key's name in the text.
http::Response missing_parameter(std::string_view name) {
  return api_error(ErrorKind::Usage, api_code::kInvalidRequest,
                   "missing required parameter '" + std::string(name) + "'");
}
// One text whether a page is missing, hidden or refused, so the answer does not tell these cases
// apart.
http::Response page_not_found() { return api_error(ErrorKind::NotFound, api_code::kNotFound, "page not found"); }
http::Response git_not_available() { return api_error(ErrorKind::NotFound, api_code::kNotFound, "git not available"); }

// True for an absent value and for one of white space alone: "?t=%20" counts as missing. It only
// tests; the handlers pass the value on untrimmed.
bool blank(const std::optional<std::string>& v) { return !v || text::trim_white_space(*v).empty(); }

// No limit gives 50, 0 gives 1 and 200 stays 200. The cap at SIZE_MAX keeps the cast from wrapping
// where size_t is narrower than 64 bits.
std::size_t limit_of(const std::optional<std::uint64_t>& limit) {
  if (!limit) return kDefaultHistoryLimit;
  return *limit == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*limit, SIZE_MAX));
}

SnapshotRef ref_of(const SnapshotSummary& s) { return {s.change_id, s.timestamp}; }

// Who asks, and what they may not see. Collaborative mode needs an
// identity (the login layer normally makes sure of it).
struct Asker {
  Viewer viewer;
  // May be an empty function, which means that nothing is hidden.
  HiddenPage unreadable;
};
// Settles the identity first and builds the filter second. The filter keeps a reference to the
// state, so an Asker must not outlive it.
tl::expected<Asker, http::Response> asker(const AppState& state, const http::Request& request) {
  // Must come before the filter is made: unreadable_filter returns an empty one for a viewer
  // without a caller, and in collaborative mode that would hide nothing.
  if (state.collab)
    if (auto who = require_identity(state, request); !who) return tl::unexpected(std::move(who.error()));
  Asker a{viewer_for(state, request), {}};
  a.unreadable = unreadable_filter(state, a.viewer, state.index->read());
  return a;
}

http::Response get_history_log(const AppState& state, const http::Request& request) {
  auto params = http::query<HistoryLogParams>(request);
  if (!params) return api_rejection(params.error());
  auto who = asker(state, request);
  if (!who) return std::move(who.error());
  auto log = history_log_job(*state.vault_root, params->since, limit_of(params->limit), who->unreadable);
  if (!log) return history_error_response(log.error());
  return bare_json(200, *log);
}

// The gate's verdict on the name picks one of three ways: a restricted page is refused, a hidden
// one is answered with a filter that hides every name, and the rest get the caller's usual filter.
http::Response get_history_page(const AppState& state, const http::Request& request) {
  auto params = http::query<HistoryPageParams>(request);
  if (!params) return api_rejection(params.error());
  auto who = asker(state, request);
  if (!who) return std::move(who.error());
  const std::string name = request.page_param("name");
  const Verdict v = resolve(state, name, gate_caller(state, who->viewer.caller), GateAction::read);
  if (v.seen() == Sight::restricted) return read_denied();
  // A hidden page's history is that of a name nothing ever had.
  HiddenPage unreadable = who->unreadable;
  if (v.sight == Sight::hidden) unreadable = [](std::string_view) { return true; };
  auto entries = history_page_job(*state.vault_root, name, limit_of(params->limit), unreadable);
  if (!entries) return history_error_response(entries.error());
  return bare_json(200, *entries);
}

http::Response get_history_at(const AppState& state, const http::Request& request) {
  auto params = http::query<HistoryAtParams>(request);
  if (!params) return api_rejection(params.error());
  if (blank(params->t)) return missing_parameter("t");
  auto who = asker(state, request);
  if (!who) return std::move(who.error());
  auto at = history_at_job(*state.vault_root, *params->t, who->unreadable);
  if (!at) return history_error_response(at.error());
  // Starts as a pending answer with no pages; the block below turns it into a finished one if the
  // job brought a list.
  AtReply reply{{}, {at->snapshot.change_id, at->snapshot.timestamp, at->vault_root_hash}, "pending"};
  if (at->pages) {
    reply.pages = std::move(*at->pages);
    reply.status = "ok";
  }
  // Moving the list out leaves the optional engaged, so this test still tells a finished answer
  // from a pending one.
  return bare_json(at->pages ? 200 : 202, reply);
}

http::Response get_history_diff(const AppState& state, const http::Request& request) {
  auto params = http::query<HistoryDiffParams>(request);
  if (!params) return api_rejection(params.error());
  if (blank(params->from)) return missing_parameter("from");
  if (blank(params->to)) return missing_parameter("to");
  auto who = asker(state, request);
  if (!who) return std::move(who.error());
  auto diff = history_diff_job(*state.vault_root, *params->from, *params->to, who->unreadable);
  if (!diff) return history_error_response(diff.error());
  // The job found both ends but no delta, so the two references go out alone.
  if (!diff->delta) return bare_json(202, DiffPending{ref_of(diff->from), "pending", ref_of(diff->to)});
  return bare_json(200, DiffReply{std::move(*diff->delta), ref_of(diff->from), ref_of(diff->to)});
}

// Concerns a single page, so it needs no Asker filter: the gate's verdict on the slug decides. The
// caller stays empty in single-user mode.
http::Response get_history_file_diff(const AppState& state, const http::Request& request) {
  auto params = http::query<FileDiffParams>(request);
  if (!params) return api_rejection(params.error());
  if (blank(params->commit)) return missing_parameter("commit");
  if (blank(params->slug)) return missing_parameter("slug");
  // Decoded once already, with the rest of the query.
  const std::string slug(route_slug(*params->slug));
  if (auto refused = refuse_page_name(request.path, slug)) return std::move(*refused);
  std::optional<Caller> caller;
  if (state.collab) {
    auto who = require_identity(state, request);
    if (!who) return std::move(who.error());
    caller = *who;
  }
  const Verdict page = resolve(state, slug, caller, GateAction::read);
  switch (page.seen()) {
    case Sight::show: break;
    case Sight::restricted: return read_denied();
    // Every sight other than show and restricted ends here, so a hidden page reads like one that
    // does not exist.
    default: return page_not_found();
  }
  // Tested after the gate, so a caller without access gets the access answer whether or not there
  // is a repository.
  if (!state.git || !state.git->present()) return git_not_available();
  std::string diff = state.git->with(
      [&](history::GitRepository& repo) { return history::git_commit::file_diff(repo, *params->commit, page.rel); });
  json::Value v;
  v["diff"] = std::move(diff);
  return bare_json(200, v);
}

// The order matters: input, identity, edit right, If-Match and the old text are all settled before
// the write, so a refusal up to that point leaves the page as it was.
http::Response post_history_restore(const AppState& state, const http::Request& request) {
  auto body = http::json_body<RestoreBody>(request);
  if (!body) return api_rejection(body.error());
  const std::string commit(text::trim_white_space(body->commit));
  // Trimmed first, then stripped of trailing slashes: " notes/ " becomes "notes", and "/" becomes
  // empty and is refused below.
  const std::string slug(route_slug(text::trim_white_space(body->slug)));
  if (commit.empty() || slug.empty())
    return api_error(ErrorKind::Usage, api_code::kInvalidRequest, "commit and slug are required");
  if (auto refused = refuse_page_name(request.path, slug)) return std::move(*refused);
  const std::optional<Caller> caller = current_caller(state, request);
  if (state.collab && !caller) return invalid_token("authentication required");
  const Verdict v = resolve(state, slug, state.collab ? caller : std::nullopt, GateAction::edit);
  // Restore needs a page that is there now; it does not bring back a missing one.
  if (v.sight == Sight::refused || v.sight == Sight::missing) return page_not_found();
  // Stands before the restricted test, so edit_denied reaches only those who can read the page.
  // Others are told of a name collision, as the live-editing socket tells them.
  if (!v.readable) return api_error(ErrorKind::Conflict, kCollisionCode, kCollisionText);
  if (v.sight == Sight::restricted) return edit_denied();
  if (auto stale = failed_if_match(state, request.headers.get("If-Match"), v.key, v.rel))
    return stale_version(*stale, true);

  if (!state.git || !state.git->present()) return git_not_available();
  auto text = state.git->with(
      [&](history::GitRepository& repo) { return history::git_commit::file_at_commit(repo, commit, v.rel); });
  if (!text) return api_error(ErrorKind::NotFound, api_code::kNotFound, "file not found at commit");
  // Temp file and rename: a reader never meets half a page; a name held by
  // something other than a file is left as it is.
  if (auto written = write_page_file(state, v.rel, *text, false); !written) {
    const WriteError& e = written.error();
    // The name is held by something other than a file, a conflict the client can act on; other
    // write failures go out as server problems.
    if (e.kind == WriteFailure::not_regular) return api_error(ErrorKind::Conflict, api_code::kInvalidPath, e.reason);
    return api_error(Error::problem(e.error, "write failed: " + e.reason));
  }
  // Single-user mode has one author for every change.
  const std::string author = caller ? caller->user_id : state.collab ? "system" : std::string(collab::kLocalUser);
  // Commit "1a2b3c4d5e" and slug "notes" give "restore: notes to 1a2b3c4"; a commit shorter than
  // seven characters is used whole.
  const std::string message = "restore: " + slug + " to " + commit.substr(0, 7);
  // A live document of the page follows the file, so that its next flush
  // does not write the old text back.
  if (state.crdt_store)
    state.crdt_store->reload_doc_from_disk(v.key, [hub = state.ws_hub, key = v.key](collab::ServerMsg m) {
      // The callback owns copies of the hub pointer and the key, so it does not depend on this
      // function's locals. Without a hub the message is dropped.
      if (hub) hub->subscribe(key)->send(m);
    });
  // Comes after the write, so that the change recorded is the restored text.
  record_change(state, {fs::join_path(*state.vault_root, v.rel)}, CommitAuthor{author, author}, message);
  return api_success(Empty{});
}

}  // namespace

// The name in "{name}" must match the one get_history_page asks page_param for.
void add_history_routes(RouteSet& routes) {
  routes.add(Area::main, Method::Get, "/api/history", get_history_log)
      .add(Area::main, Method::Get, "/api/history/page/{name}", get_history_page)
      .add(Area::main, Method::Get, "/api/history/at", get_history_at)
      .add(Area::main, Method::Get, "/api/history/diff", get_history_diff)
      .add(Area::main, Method::Get, "/api/history/file-diff", get_history_file_diff)
      .add(Area::main, Method::Post, "/api/history/restore", post_history_restore);
}

}  // namespace skav::web
