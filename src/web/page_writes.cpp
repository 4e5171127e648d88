/*
 * Carries a page save from the address in the request to the file, and from there to git, the
 * indexes and the live document. Slugs are decoded and matched to files first; the write then
 * checks the path, makes the folders and replaces the file in one step. The follow-up steps work
 * on what is already on disk, so a failure in them is logged or dropped and does not undo the
 * save. Reindexing shares one process-wide clock, which lets saves that arrive together be served
 * by a single scan.
 */
#include "web/page_writes.hpp"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/fs/confined.hpp"
#include "base/fs/fs.hpp"
#include "base/log.hpp"
#include "base/text/text.hpp"
#include "collab/hub.hpp"
#include "collab/store.hpp"
#include "history/access.hpp"
#include "history/git_commit.hpp"
#include "history/service.hpp"
#include "scanner/names.hpp"
#include "user/profile.hpp"
#include "vault/reindex.hpp"
#include "vault/vault.hpp"
#include "web/git_handle.hpp"
#include "collab/self_writes.hpp"
#include "web/vault_index.hpp"

namespace skav::web {

namespace {

// Any other character counts as 0, so decode_slug needs no error path: "%4G" becomes 4 * 16 + 0 =
// 64, an "@".
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The error with its causes on one line.
std::string error_chain_text(const Error& e) {
  std::string out;
  for (const std::string& part : e.chain()) {
    // Skipped so that no separator stands alone: "a", "" and "b" give "a: b".
    if (part.empty()) continue;
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) { return engine::ascii_lower(a) == engine::ascii_lower(b); }

// Writes counted as they finish, and how far the index in place has seen.
struct ReindexClock {
  // Atomic because writers raise it before they take `mu`.
  std::atomic<std::uint64_t> written{0};
  // Held for a whole rebuild, so that rebuilds run one after another and those waiting can find
  // their work done.
  std::mutex mu;
  // Guarded by `mu`: the value `written` had just before the last successful scan began.
  std::uint64_t indexed = 0;
};
ReindexClock& reindex_clock() {
  static ReindexClock clock;
  return clock;
}

scanner::ScanOptions scan_of(const AppState& state) {
  return {.exclude = state.scan.exclude, .include_hidden = state.scan.include_hidden, .verbose = false};
}

// Best effort: without a hash or after a failed snapshot it returns silently. The historical index
// is saved under the same hash, and only once the snapshot exists.
void take_snapshot(const AppState& state, const engine::VaultIndex& index, const CommitAuthor& author) {
  const std::optional<std::string> hash = vault::vault_root_hex(index.files());
  if (!hash) return;
  const std::string& root = *state.vault_root;
  auto taken = history::take_snapshot(root, hash, history::Author{author.name, author.id + "@vault"}, {},
                                      history::vault_walk_lister(scan_of(state)));
  if (!taken) return;
  (void)history::save_historical_index(root, *hash, index.files(), {}, {});
}

}  // namespace

std::string decode_slug(std::string_view param) {
  std::string out;
  out.reserve(param.size());
  for (std::size_t i = 0; i < param.size(); ++i) {
    const char c = param[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Digits beyond the end count as 0 and two places are skipped regardless, so "50%" ends in a
      // NUL byte, which writable_path refuses. Bytes are put out one by one: "%C3%A9" yields the
      // two UTF-8 bytes of one letter.
      const int hi = i + 1 < param.size() ? hex_digit(param[i + 1]) : 0;
      const int lo = i + 2 < param.size() ? hex_digit(param[i + 2]) : 0;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Trims after decoding, so an encoded slash at the end goes too: "a/b%2F" becomes "a/b". A slug of
// slashes alone becomes empty.
std::string request_slug(std::string_view param) {
  std::string slug = decode_slug(param);
  while (!slug.empty() && slug.back() == '/') slug.pop_back();
  return slug;
}

// Judges the text alone and touches no disk; links inside the vault are left to
// check_stays_inside.
bool writable_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos ||
      rel.find('\\') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  bool first = true;
  // For "a/b" the parts are [0,1) and [2,3), then start is 4 and the loop ends. With "<=" a
  // trailing slash still yields its last, empty part; empty parts are accepted.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part == "." || part == "..") return false;
    // Compared without regard to case, because on a case-insensitive file system ".GIT" opens
    // ".git". Only the first segment is held to this.
    if (first && (ascii_iequal(part, ".skav") || ascii_iequal(part, ".git"))) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

// The result indexes files() as well as file_slugs(), since the two run in parallel. If several
// slugs match, the first wins.
std::optional<std::size_t> find_page_file(const engine::VaultIndex& index, std::string_view slug) {
  const auto& slugs = index.file_slugs();
  for (std::size_t i = 0; i < slugs.size(); ++i)
    if (http::iequals(slugs[i], slug)) return i;
  return std::nullopt;
}

// Reads the folder itself, so it also finds a page the index does not hold yet. `rel` comes
// without ".md"; its folder part is opened as spelled, and only the comparison of slugs ignores
// case. Directory order is unspecified, so which of two names differing in case is returned is not
// fixed.
std::optional<std::string> find_page_file_ci(const std::string& vault_root, std::string_view rel) {
  const std::size_t cut = rel.rfind('/');
  const std::string dir = cut == std::string_view::npos ? std::string() : std::string(rel.substr(0, cut));
  const std::string folded = engine::ascii_lower(rel);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? vault_root : fs::join_path(vault_root, dir), ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 3 || name.substr(name.size() - 3) != ".md") continue;
    // Put back under its folder, because `folded` holds the whole path and not just the name.
    const std::string candidate = dir.empty() ? name : dir + "/" + name;
    if (engine::ascii_lower(scanner::page_slug(candidate)) == folded) return candidate;
  }
  return std::nullopt;
}

tl::expected<std::string, WriteError> write_page_file(const AppState& state, const std::string& rel,
                                                      std::string_view body, bool mark_self_write) {
  const std::string& root = *state.vault_root;
  const auto real_root = fs::real_path(root);
  if (!real_root) {
    // errno is read at once, before another call can overwrite it.
    const Error e = Error::from_errno(errno);
    return tl::unexpected(WriteError{WriteFailure::no_root, e.message(), e.message()});
  }
  const std::string full = fs::join_path(root, rel);
  // The text check comes first, so a refused path creates no folders.
  if (!writable_path(rel) || !fs::check_stays_inside(root, full))
    return tl::unexpected(WriteError{WriteFailure::escapes, "path escapes vault", "path escapes vault"});
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  if (ec) {
    const std::string reason = Error::from_errno(ec.value()).message();
    return tl::unexpected(WriteError{WriteFailure::mkdir, reason, reason});
  }
  // The parents made may not be where they were checked to be: check again
  // now that they exist.
  if (!fs::check_stays_inside(root, full))
    return tl::unexpected(WriteError{WriteFailure::escapes, "path escapes vault", "path escapes vault"});
  collab::SelfWriteSet* marks = mark_self_write ? state.self_writes.get() : nullptr;
  // Marked before the write, so the mark is already in place when the new content appears on disk.
  if (marks) marks->insert(full, body);
  if (Status s = fs::write_file_atomic(full, body); !s) {
    if (marks) marks->take(full, body);  // nothing was written: forget the mark
    // Carries two texts: the whole chain of causes and the last cause alone.
    return tl::unexpected(WriteError{WriteFailure::write, error_chain_text(s.error()), s.error().chain().back()});
  }
  return full;
}

// No user, an unreadable profile and a missing one all give the default author, so a save is not
// held up by them.
CommitAuthor author_of(const AppState& state, const std::optional<std::string>& user) {
  if (!user) return {};
  auto profile = user::load_profile(*state.vault_root, *user);
  if (!profile || !*profile) return {};
  return {(*profile)->name, (*profile)->id};
}

void commit_page(const AppState& state, const std::string& full_path, const CommitAuthor& author,
                 const std::optional<std::string>& message) {
  if (!state.git) return;
  state.git->with([&](history::GitRepository& repo) {
    // A failed commit is logged and ends the step here, before the import; the page file stays as
    // written.
    auto done = history::git_commit::commit_file(repo, full_path, author.name, author.id, message);
    if (!done) {
      log_line("warning: git auto-commit failed: " + error_chain_text(done.error()));
      return;
    }
    history::git_commit::jj_git_import(*state.vault_root);
  });
}

// Call it only after the file is written, since raising the count claims that. If saves 1, 2 and 3
// are counted before the first scan starts, that scan sets `indexed` to 3, and the other two find
// their numbers covered and skip the rebuild.
void reindex_after_write(const AppState& state, const std::optional<CommitAuthor>& snapshot_author) {
  ReindexClock& clock = reindex_clock();
  const std::uint64_t mine = ++clock.written;
  std::lock_guard lock(clock.mu);
  if (clock.indexed < mine) {
    // Every write counted so far is on disk before this scan starts.
    const std::uint64_t upto = clock.written.load();
    auto fresh = rebuild_vault_index(*state.vault_root, state.scan);
    // `indexed` stays as it was, so the next caller scans again. No snapshot is taken of an index
    // that lacks the write.
    if (!fresh) {
      log_line("reindex error: " + error_chain_text(fresh.error()));
      return;
    }
    if (Status s = vault::rebuild_search_index(*state.vault_root, (*fresh)->files()); !s)
      log_line("search index rebuild error: " + error_chain_text(s.error()));
    state.index->replace(*fresh);
    // Set to `upto` and not to the current count: a write counted during the scan may have been
    // missed by it. If number 4 arrives while 3 is being scanned, 4 still finds 3 < 4 and
    // rebuilds.
    clock.indexed = upto;
  }
  // Also reached by callers that skipped the rebuild, so each gets a snapshot under its own
  // author. It shows the index in place, which may hold other people's saves too.
  if (snapshot_author) take_snapshot(state, *state.index->read(), *snapshot_author);
}

// The index's own spelling wins; a page not in it yet gets the slug its name would produce.
std::string page_key(const engine::VaultIndex& index, std::string_view slug) {
  if (auto at = find_page_file(index, slug)) return index.file_slugs()[*at];
  return scanner::page_slug(slug);
}

// None means a version header that is not a number; an absent header only leaves `version` unset.
std::optional<SaveBase> save_base(const http::Request& request) {
  SaveBase base;
  if (auto raw = request.headers.get(kSaveVersionHeader)) {
    const std::string_view v = text::trim_ascii_space(*raw);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole trimmed text must be consumed: " 12 " gives 12, while "12a", "-1", an empty value
    // and a number beyond 64 bits are refused.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    base.version = n;
  }
  if (auto id = http::visible_ascii(request.headers.get(kSaveClientHeader))) base.client_id = std::string(*id);
  return base;
}

void merge_live_save(const AppState& state, const std::string& key, const std::string& full_path,
                     std::string_view author, std::string_view text, const SaveBase& base) {
  // A document that is not loaded has no live state to merge into.
  if (!state.crdt_store || !state.crdt_store->is_loaded(key)) return;
  // Later reads of the document go to the file just written, whatever
  // spelling of the page loaded it.
  state.crdt_store->register_file_path(key, full_path);
  // Subscribed before the merge so that its messages have a channel; the callback holds its own
  // reference. Without a hub they are dropped.
  std::shared_ptr<collab::PageChannel> channel = state.ws_hub ? state.ws_hub->subscribe(key) : nullptr;
  Status merged = state.crdt_store->merge_save(
      key, author, text, base.version,
      [channel](collab::ServerMsg m) {
        if (channel) channel->send(m);
      },
      base.client_id);
  if (!merged) log_line("warning: live merge of the save of " + key + ": " + error_chain_text(merged.error()));
  // Pairs with the subscribe above and runs after a failed merge too.
  if (state.ws_hub) state.ws_hub->release(key);
}

void add_crdt_headers(const AppState& state, const std::string& key, http::Headers& headers) {
  if (!state.crdt_store) return;
  const auto status = state.crdt_store->crdt_status(key);
  if (!status) return;
  headers.set("x-crdt-dirty", status->dirty ? "true" : "false");
  headers.set("x-crdt-last-flush", std::to_string(status->secs_since_flush));
  headers.set("x-crdt-clients", std::to_string(status->clients));
  // Sent only when the status has a hash, so a reader of these headers must allow for its absence.
  if (status->text_hash) headers.set("x-crdt-hash", *status->text_hash);
}

}  // namespace skav::web
