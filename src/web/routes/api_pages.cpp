/*
 * Serves pages as JSON to API clients and takes saves, either answered as JSON or as plain text on
 * the page's own path. A page request settles who is calling, asks resolve for a verdict on the
 * slug, and goes on with the file, path or key that verdict found. Saves then check the body, the
 * If-Match header and the save headers before the file is touched; once it is written, the change
 * is recorded and the text merged into the live document. The handlers keep no state of their own:
 * index, access tables, live store and hook queue are all reached through AppState.
 */
#include "web/routes/api_pages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "acl/acl.hpp"
#include "base/fs/confined.hpp"
#include "base/fs/fs.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "collab/store.hpp"
#include "scanner/names.hpp"
#include "vault/page_path.hpp"
#include "vault/root_identity.hpp"
#include "web/api.hpp"
#include "web/layers/layers.hpp"
#include "web/layers/sign_in.hpp"
#include "web/pages/page_view.hpp"
#include "web/routes/conversions.hpp"
#include "web/routes/route_support.hpp"
#include "web/services/access.hpp"
#include "web/services/hook_jobs.hpp"
#include "web/services/page_writes.hpp"
#include "web/services/session.hpp"
#include "web/status.hpp"

namespace skav::web {

namespace {

// One row of the listing. Names can repeat between rows, so a client should address a page by its
// slug.
struct PageListItem {
  std::string name;
  std::string slug;
};
constexpr auto json_shape(json::Of<PageListItem>) {
  return json::record<PageListItem>("PageListItem", json::field("name", &PageListItem::name),
                                    json::field("slug", &PageListItem::slug));
}

// The content is the file's text on disk, not the live document's; the x-crdt headers sent beside
// it tell whether unsaved edits exist. Both link lists come from the index.
struct PageDocument {
  std::string name;
  std::string slug;
  std::string content;
  std::vector<std::string> forward_links;
  std::vector<std::string> backlinks;
};
constexpr auto json_shape(json::Of<PageDocument>) {
  using R = PageDocument;
  return json::record<R>("PageDocument", json::field("name", &R::name), json::field("slug", &R::slug),
                         json::field("content", &R::content), json::field("forward_links", &R::forward_links),
                         json::field("backlinks", &R::backlinks));
}

// The answer to a PUT: the slug as the request gave it, not the key the verdict resolved it to.
struct SlugData {
  std::string slug;
};
constexpr auto json_shape(json::Of<SlugData>) {
  return json::record<SlugData>("SlugData", json::field("slug", &SlugData::slug));
}
struct DeletedData {
  std::string deleted;
};
constexpr auto json_shape(json::Of<DeletedData>) {
  return json::record<DeletedData>("DeletedData", json::field("deleted", &DeletedData::deleted));
}

// Only the PUT handler asks for the hint, since X-Create has no effect on a read or a delete.
http::Response not_found(std::string_view slug, bool hint = false) {
  std::string message = "page not found: " + std::string(slug);
  if (hint) message += " (set X-Create: true header to create a new page)";
  return api_error(ErrorKind::NotFound, api_code::kNotFound, std::move(message));
}
// The headers of a save from the live editor: the store version its text
// was at, and the editor's client id.
constexpr std::string_view kSaveVersionHeader = "X-Skav-Version";
constexpr std::string_view kSaveClientHeader = "X-Skav-Client";
// The refusal's text when the version header does not read.
constexpr std::string_view kBadSaveVersion = "X-Skav-Version is not a version";

// The save's base from its headers; nothing when the version is not a
// decimal number (a client's fault, refused).
std::optional<SaveBase> save_base(const http::Request& request) {
  SaveBase base;
  // A missing header is no error: the version keeps its default. An empty return means only that a
  // header was sent and did not read.
  if (auto raw = request.headers.get(kSaveVersionHeader)) {
    const std::string_view v = text::trim_ascii_space(*raw);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character that is no digit, so the test on end is what refuses
    // "12a": it reads 12 and leaves one character over. A sign is refused too, as n is unsigned,
    // and a number beyond 64 bits comes back as out of range.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    base.version = n;
  }
  // Unlike a bad version, a client id that visible_ascii does not pass is left unset and the save
  // goes on.
  if (auto id = http::visible_ascii(request.headers.get(kSaveClientHeader))) base.client_id = std::string(*id);
  return base;
}

// The x-crdt-dirty, -last-flush, -clients and -hash headers of the page's
// live document; none without one.
void add_crdt_headers(const AppState& state, const std::string& key, http::Headers& headers) {
  if (!state.crdt_store) return;
  const auto status = state.crdt_store->crdt_status(key);
  if (!status) return;
  headers.set("x-crdt-dirty", status->dirty ? "true" : "false");
  headers.set("x-crdt-last-flush", std::to_string(status->secs_since_flush));
  headers.set("x-crdt-clients", std::to_string(status->clients));
  // This is the hash a client sends back to get past crdt_conflict; a status without one sends no
  // header, and no write can then match it while the document is dirty.
  if (status->text_hash) headers.set("x-crdt-hash", *status->text_hash);
}

// The message goes to the client as it stands, so pass nothing here that should only be logged.
http::Response internal(std::string message) {
  return api_error(ErrorKind::Failure, api_code::kInternalError, std::move(message));
}
http::Response escapes_api() { return api_error(ErrorKind::Usage, api_code::kInvalidPath, "path escapes vault"); }

// The caller in collaborative mode (or its 401); the fixed user "skav"
// otherwise, who is asked nothing.
tl::expected<Caller, http::Response> acting_caller(const AppState& state, const http::Request& request) {
  // Outside collaborative mode this cannot fail, and the fixed name is what later reaches
  // author_of and merge_live_save.
  if (!state.collab) return Caller{"skav", false};
  return require_identity(state, request);
}

// Nothing is returned both for an absent header and for one visible_ascii does not pass, so a
// commit message of that sort is dropped rather than refused.
std::optional<std::string> header_text(const http::Request& request, std::string_view name) {
  auto v = http::visible_ascii(request.headers.get(name));
  if (!v) return std::nullopt;
  return std::string(*v);
}

// The body a page write takes: at most kMaxPageBody bytes of UTF-8.
std::optional<http::Response> refuse_body(const http::Request& request) {
  // The size is tested first so that the UTF-8 scan never runs over an oversized body; exactly
  // kMaxPageBody bytes still pass.
  if (request.body.size() > kMaxPageBody) return api_rejection(http::body_too_large_rejection());
  if (!text::is_valid_utf8(request.body))
    return api_error(ErrorKind::Usage, api_code::kInvalidRequest, "request body is not valid UTF-8");
  return std::nullopt;
}

// Keeps the graph's order and its repeats: a target linked twice is named twice.
std::vector<std::string> link_names(const std::vector<graph::ForwardLink>& links) {
  std::vector<std::string> out;
  out.reserve(links.size());
  for (const auto& l : links) out.push_back(l.target);
  return out;
}
std::vector<std::string> link_names(const std::vector<graph::Backlink>& links) {
  std::vector<std::string> out;
  out.reserve(links.size());
  for (const auto& l : links) out.push_back(l.source);
  return out;
}

// The live document's guard: a dirty one takes a write only from a caller
// that names its current hash (If-Match, else X-CRDT-Hash).
std::optional<http::Response> crdt_conflict(const AppState& state, const http::Request& request,
                                            const std::string& key) {
  if (!state.crdt_store) return std::nullopt;
  const auto status = state.crdt_store->crdt_status(key);
  // Only unsaved edits can be lost to a write, so a page with no live document, or with a clean
  // one, passes without any header.
  if (!status || !status->dirty) return std::nullopt;
  auto raw = request.headers.get("If-Match");
  // If-Match wins whenever it is present: if it does not match, a correct X-CRDT-Hash beside it is
  // not tried.
  if (!raw) raw = request.headers.get("X-CRDT-Hash");
  const auto value = http::visible_ascii(raw);
  if (!value)
    return api_error(ErrorKind::Conflict, api_code::kCrdtConflict,
                     "page has active CRDT edits; include X-CRDT-Hash or If-Match header from GET");
  // A dirty document whose status has no hash refuses every value, as there is nothing to compare
  // with.
  if (!status->text_hash || *value != *status->text_hash)
    return api_error(ErrorKind::Conflict, api_code::kCrdtConflict,
                     "CRDT content has changed since your last read; re-GET to obtain the latest hash");
  return std::nullopt;
}

http::Response collision_api() { return api_error(ErrorKind::Conflict, kCollisionCode, kCollisionText); }

// A caller of the page API as the gate asks about them.
std::optional<Caller> api_caller(const AppState& state, const Caller& caller) {
  // Outside collaborative mode the gate is given no caller at all, not the fixed user, so the name
  // "skav" is never looked up in access rules.
  return state.collab ? std::optional<Caller>(caller) : std::nullopt;
}

// The status comes from the cause's kind: a name too long, a full disk, a
// vault the server may not write or a vault folder gone are no failure of
// the server's own.
std::string_view write_failure_code(ErrorKind kind) {
  // Only the code string is chosen here; callers pass the kind to api_error separately. A kind not
  // listed, such as a full disk, therefore keeps the internal-error code.
  if (kind == ErrorKind::NameTooLong) return api_code::kInvalidPath;
  if (kind == ErrorKind::NotFound) return api_code::kNotFound;
  if (kind == ErrorKind::NotPermitted) return api_code_of(kind);
  return api_code::kInternalError;
}

// The first two kinds have fixed answers that ignore e.error. Of the rest, mkdir has wording of
// its own and the others, no_root included, read as a failed write.
http::Response write_failure_api(const WriteError& e) {
  if (e.kind == WriteFailure::escapes) return escapes_api();
  if (e.kind == WriteFailure::not_regular) return api_error(ErrorKind::Conflict, api_code::kInvalidPath, e.reason);
  const std::string what = e.kind == WriteFailure::mkdir ? "cannot create directory: " : "write failed: ";
  return api_error(e.error, write_failure_code(e.error), what + e.reason);
}

// Reads the cookie session alone, whatever the mode. Nothing comes back without a session service,
// a cookie or a known session; the result credits the save and feeds the hook, and decides no
// access.
std::optional<std::string> session_user(const AppState& state, const http::Request& request) {
  if (!state.sessions) return std::nullopt;
  auto id = session_cookie_value(request.headers);
  if (!id) return std::nullopt;
  return state.sessions->user(*id);
}

// The table also holds names with a visibility other than Hidden, and those give false. A forward
// link to such a page thus keeps its name, while shown_backlinks drops every name found in the
// table.
bool hidden_name(const DeniedTables& denied, std::string_view name) {
  const render::Visibility* v = denied.names.find(name);
  return v && *v == render::Visibility::Hidden;
}

// A null table means nothing is withheld from this reader, and the list passes through unchanged.
std::vector<std::string> shown_names(std::vector<std::string> names, const DeniedTables* denied) {
  if (!denied) return names;
  std::erase_if(names, [&](const std::string& n) { return hidden_name(*denied, n); });
  return names;
}

// The pages linking here, one entry per link, without any the reader may
// not read (as the page listing leaves them out).
std::vector<std::string> shown_backlinks(std::vector<std::string> names, const DeniedTables* denied) {
  // Being in the table is enough here, whatever the visibility: naming a source would tell the
  // reader that a page they may not read links to this one.
  if (denied) std::erase_if(names, [&](const std::string& n) { return denied->names.find(n) != nullptr; });
  return names;
}

// Drops the folders and the last extension only: "notes/a.b.md" gives "a.b".
std::string file_stem(const std::string& rel) { return std::filesystem::path(rel).stem().string(); }

void start_save_hook(const AppState& state, const std::string& rel, const std::optional<std::string>& user,
                     std::size_t length) {
  // Without a job queue the save still succeeds and simply runs no hook.
  if (!state.hook_jobs) return;
  SaveHookInput input{*state.vault_root, state.theme, state.scan, rel, file_stem(rel), user, length};
  // The input is moved into the job, which may run after this function has returned and so must
  // not refer to the local. The hook's outcome does not reach the response.
  state.hook_jobs->submit([input = std::move(input)] { run_on_save_hook(input); });
}

}  // namespace

http::Response get_pages_api(const AppState& state, const http::Request& request) {
  auto caller = acting_caller(state, request);
  if (!caller) return caller.error();
  auto index = state.index->read();
  std::shared_ptr<const DeniedTables> denied;
  if (state.collab) {
    denied = state.access->denied(state.access->pages(index), caller->user_id);
    // When the table carries an index of the reader's own, it replaces the full one before
    // anything is listed, so names, slugs and order all come from the same index.
    if (denied->index) index = denied->index;
  }
  std::vector<PageListItem> items;
  items.reserve(index->page_names().size());
  // Each file with its own slug: files that share a name are each listed.
  for (const std::size_t i : index->listing_order()) {
    const std::string& name = index->files()[i].page_name;
    // Names still in the table are pages the reader may not read. The match is by name, so every
    // file sharing a denied name is left out.
    if (denied && denied->over_view().names.find(name)) continue;
    // The position i counts files, and is valid for both files() and file_slugs() of this one
    // index; do not mix it with another snapshot.
    items.push_back({name, index->file_slugs()[i]});
  }
  return api_success(items);
}

http::Response get_page_api(const AppState& state, const http::Request& request, std::string_view param) {
  auto caller = acting_caller(state, request);
  if (!caller) return caller.error();
  const std::string slug = std::string(route_slug(param));
  auto index = state.index->read();
  // The verdict is taken on the snapshot held here, because v.file is a position in its file list
  // and would mean nothing in a later one.
  const Verdict v = resolve(state, *index, slug, api_caller(state, *caller), GateAction::read);
  switch (v.seen()) {
    case Sight::show: break;
    case Sight::restricted:
      return api_error(ErrorKind::Refused, api_code::kAclDenied, "you don't have access to this page");
    // Every other sight answers as a missing page, so the reply does not tell a hidden page from
    // one that does not exist.
    default: return not_found(slug);
  }
  const types::ParsedFile& file = index->files()[*v.file];
  const std::string& key = v.key;
  // The index can still list a file that has since gone from disk; that ends here as an internal
  // error, not as a missing page.
  auto content = fs::read_text_file_within(*state.vault_root, file.path);
  if (!content) return internal("failed to read page: " + content.error().chain().back());
  // The links as the reader's own vault has them: one to a page hidden
  // from them is a link to a missing page, the text as it is written.
  std::shared_ptr<const DeniedTables> denied;
  std::shared_ptr<const engine::VaultIndex> seen = index;
  if (state.collab) {
    denied = state.access->denied(state.access->pages(index), caller->user_id);
    if (denied->index) seen = denied->index;
  }
  // An empty table becomes null, which lets the two filters below skip their work.
  const DeniedTables* over = denied && !denied->over_view().names.empty() ? &denied->over_view() : nullptr;
  // The graph is asked by page name, not slug, so files that share a name show the same links.
  PageDocument doc{file.page_name, key, std::move(*content),
                   shown_names(link_names(seen->graph().forward_links(file.page_name)), over),
                   shown_backlinks(link_names(seen->graph().backlinks(file.page_name)), over)};
  http::Response res = api_success(doc);
  // These describe the live document while the body holds the file's text, so with x-crdt-dirty
  // "true" the two can differ.
  add_crdt_headers(state, key, res.headers);
  // The version a later write's If-Match names.
  if (auto hash = current_page_hash(state, key, file.path)) res.headers.set("ETag", "\"" + *hash + "\"");
  return res;
}

http::Response put_page_api(const AppState& state, const http::Request& request, std::string_view param) {
  auto caller = acting_caller(state, request);
  if (!caller) return caller.error();
  const std::string slug = std::string(route_slug(param));
  // An absent header counts as false: the API creates a page only when asked to, whereas
  // put_page_file creates one without asking.
  const bool create = header_flag(http::visible_ascii(request.headers.get("X-Create"))).value_or(false);
  // Kept outside the block below so that the path and key outlive the verdict, which is not needed
  // once the gate has passed.
  std::string rel, key;
  int status = 200;
  {
    const Verdict v = resolve(state, slug, api_caller(state, *caller), GateAction::edit);
    // A page the caller may not read is refused as a name collision; without
    // X-Create a hidden page is missing, as it is to every other road.
    if (v.sight == Sight::refused) return escapes_api();
    if (!v.readable) return !create && v.sight == Sight::hidden ? not_found(slug, true) : collision_api();
    // Tested after readable, so only a caller who may read the page learns that they may not edit
    // it.
    if (v.sight == Sight::restricted) return edit_denied();
    if (v.sight == Sight::missing && !create) return not_found(slug, true);
    if (v.sight == Sight::missing) {
      if (auto refused = refuse_new_page_name(request.path, slug)) return std::move(*refused);
      // Only a page that was missing gives 201; X-Create on an existing page is an ordinary
      // overwrite answered with 200.
      status = 201;
    }
    rel = v.rel;
    key = v.key;
  }
  if (auto refused = refuse_body(request)) return std::move(*refused);
  // Two separate guards: this one protects unsaved edits in the live document, the next tests the
  // If-Match version even when the document is clean. Both must pass before the write.
  if (auto conflict = crdt_conflict(state, request, key)) return std::move(*conflict);
  if (auto stale = failed_if_match(state, request.headers.get("If-Match"), key, rel))
    return stale_version(*stale, true);
  // Read before the write, so a malformed version header leaves the file untouched.
  const auto base = save_base(request);
  if (!base) return api_error(ErrorKind::Usage, api_code::kInvalidVersion, kBadSaveVersion);
  auto written = write_page_file(state, rel, request.body, true);
  if (!written) return write_failure_api(written.error());
  record_change(state, {*written}, author_of(state, caller->user_id), header_text(request, "X-Commit-Message"));
  // Runs only after a successful write, with the same text that went to disk, so the live document
  // never takes a save that failed.
  merge_live_save(state, key, *written, caller->user_id, request.body, *base);
  http::Response res = api_success(SlugData{slug}, status);
  // Asked for after the merge, so the client gets the live document's state as its own save left
  // it.
  add_crdt_headers(state, key, res.headers);
  return res;
}

http::Response delete_page_api(const AppState& state, const http::Request& request, std::string_view param) {
  auto caller = acting_caller(state, request);
  if (!caller) return caller.error();
  const std::string slug = std::string(route_slug(param));
  const Verdict v = resolve(state, slug, api_caller(state, *caller), GateAction::edit);
  if (v.sight == Sight::refused) return escapes_api();
  // Only a hidden page answers as missing; another page the caller may not read gives the same
  // collision answer as a PUT.
  if (!v.readable) return v.sight == Sight::hidden ? not_found(slug) : collision_api();
  if (v.sight == Sight::restricted) return edit_denied();
  // Catches what is left, a missing page above all, so that the steps below run only on a page
  // that was found.
  if (v.sight != Sight::show) return not_found(slug);
  const std::string rel = v.rel;
  const std::string full = fs::join_path(*state.vault_root, rel);
  // Unlink works by path alone, so the vault root's identity is checked first, and a failed check
  // removes nothing.
  if (state.root_id)
    if (Status in_place = state.root_id->check(); !in_place)
      return api_error(in_place.error().kind(), api_code::kNotFound, "delete failed: " + in_place.error().message());
  // The relative path is judged as a name that may be written, the full one as a place inside the
  // vault; both must hold.
  if (!writable_path(rel) || !fs::check_stays_inside(*state.vault_root, full)) return escapes_api();
  // Unlink removes the directory entry itself: if that entry is a symbolic link, its target stays.
  if (::unlink(full.c_str()) != 0) {
    // errno is taken at once, before another call can change it.
    const Error e = Error::from_errno(errno);
    return api_error(e.kind(), write_failure_code(e.kind()), "delete failed: " + rel + ": " + e.message());
  }
  const std::size_t cut = slug.rfind('/');
  // The commit message uses the last part of the slug: "notes/plan" gives "delete: plan", and a
  // slug without a slash is used whole.
  record_change(state, {full}, author_of(state, caller->user_id),
                "delete: " + (cut == std::string::npos ? slug : slug.substr(cut + 1)));
  return api_success(DeletedData{slug});
}

http::Response put_page_file(const AppState& state, const http::Request& request, std::string_view param) {
  if (request.body.size() > kMaxPageBody) return http::Response::empty(413);
  const std::string path = std::string(route_slug(param));
  // A file saved under a view's path could never be opened: refused as a
  // path with routes of its own is.
  if (is_view_path(path)) {
    http::Response res = http::Response::empty(405);
    // HTTP requires a 405 to name the methods the path does take.
    res.headers.set("Allow", "GET,HEAD");
    return res;
  }
  // Stays empty outside collaborative mode, which gives the gate the same answer as api_caller
  // does for the API routes.
  std::optional<Caller> caller;
  if (state.collab) {
    caller = current_caller(state, request);
    if (!caller) return http::Response::text(401, "authentication required");
  }
  const Verdict v = resolve(state, path, caller, GateAction::edit);
  if (v.sight == Sight::refused) return http::Response::text(400, "path escapes vault");
  if (!v.readable) return http::Response::text(409, std::string(kCollisionText));
  if (v.sight == Sight::restricted) return edit_denied();
  // No X-Create is asked for here: a missing page is created as long as its name is not refused.
  if (v.sight == Sight::missing)
    if (auto refused = refuse_new_page_name(request.path, path)) return std::move(*refused);
  if (!text::is_valid_utf8(request.body)) return http::Response::text(400, "request body is not valid UTF-8");
  const auto base = save_base(request);
  if (!base) return http::Response::text(400, std::string(kBadSaveVersion));
  const std::string rel = v.rel;
  // The key is worked out from the resolved path, and the merge below uses the same derivation, so
  // both speak of the same live document.
  if (auto stale = failed_if_match(state, request.headers.get("If-Match"), scanner::page_slug(rel), rel))
    return stale_version(*stale, false);
  auto written = write_page_file(state, rel, request.body, true);
  if (!written) {
    const WriteError& e = written.error();
    // A failure of the server's own says no more; a cause of another kind
    // (a name too long, a full disk, the vault folder gone) is named.
    const int status = http_status(e.error);
    // Decides how much the client is told: the server's own failures get a bare sentence, others
    // add the reason. The detail goes to the log alone.
    const bool own = e.error == ErrorKind::Failure;
    switch (e.kind) {
      case WriteFailure::escapes: return http::Response::text(400, "path escapes vault");
      case WriteFailure::no_root:
        log_line("canonicalize vault_root error: " + e.detail);
        return http::Response::text(status, own ? "internal error" : e.reason);
      case WriteFailure::mkdir:
        log_line("mkdir error: " + e.detail);
        return http::Response::text(status, own ? "Cannot create directory" : "Cannot create directory: " + e.reason);
      case WriteFailure::not_regular: return http::Response::text(http_status(ErrorKind::Conflict), e.reason);
      // The only kind that leaves the switch, to be logged and answered below it.
      case WriteFailure::write: break;
    }
    log_line("save error: " + e.detail);
    return http::Response::text(status, own ? "Write failed" : "Write failed: " + e.reason);
  }
  // The author comes from the cookie session, not from the caller the gate was asked about.
  // Without one the merge gets an empty user and the save still stands.
  const std::optional<std::string> user = session_user(state, request);
  merge_live_save(state, scanner::page_slug(rel), *written, user.value_or(""), request.body, *base);
  const CommitAuthor author = author_of(state, user);
  record_change(state, {*written}, author, header_text(request, "X-Commit-Message"));
  const bool no_hooks = header_flag(request.headers.get("X-No-Hooks")).value_or(false);
  // X-No-Hooks counts only with a signed-in session; sent without one it is ignored and the hook
  // runs.
  if (!(no_hooks && user)) start_save_hook(state, rel, user, request.body.size());
  // New and overwritten pages both answer 200 with no body, unlike the API's 201.
  return http::Response::empty(200);
}

void add_api_pages_routes(RouteSet& routes) {
  using http::Method;
  // Captured by copy in each handler, since the handlers outlive this function.
  auto slug = [](const http::Request& r) { return r.page_param("slug"); };
  routes.add(Area::main, Method::Get, "/api/pages", get_pages_api)
      .add(Area::main, Method::Get, "/api/pages/{*slug}",
           [slug](const AppState& s, http::Request& r) { return get_page_api(s, r, slug(r)); })
      .add(Area::main, Method::Put, "/api/pages/{*slug}",
           [slug](const AppState& s, http::Request& r) { return put_page_api(s, r, slug(r)); })
      .add(Area::main, Method::Delete, "/api/pages/{*slug}",
           [slug](const AppState& s, http::Request& r) { return delete_page_api(s, r, slug(r)); })
      .add(Area::main, Method::Put, "/{*path}",
           [](const AppState& s, http::Request& r) { return put_page_file(s, r, r.page_param("path")); });
}

}  // namespace skav::web
