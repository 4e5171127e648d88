/*
 * Puts a page into the vault's folder and brings what depends on the files up to date. The
 * If-Match test belongs before the write, since it compares with what the page holds now; the
 * write yields the full path that the rebuild and the live merge then work from. A failed write is
 * returned to the caller, while a failed rebuild, commit or merge only reaches the log. The steps
 * share nothing but the AppState, whose document store, hub and self-write set may each be absent.
 */
#include "web/services/page_writes.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/fs/confined.hpp"
#include "base/fs/fs.hpp"
#include "base/log.hpp"
#include "base/text/text.hpp"
#include "collab/hub.hpp"
#include "collab/self_writes.hpp"
#include "collab/store.hpp"
#include "history/access.hpp"
#include "history/git_commit.hpp"
#include "history/service.hpp"
#include "http/message.hpp"
#include "merkle/blake3.hpp"
#include "scanner/names.hpp"
#include "user/profile.hpp"
#include "vault/change.hpp"
#include "vault/reindex.hpp"
#include "vault/root_identity.hpp"
#include "vault/vault.hpp"
#include "web/services/access.hpp"
#include "web/services/vault_index.hpp"

namespace skav::web {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) { return engine::ascii_lower(a) == engine::ascii_lower(b); }

scanner::ScanOptions scan_of(const AppState& state) {
  return {.exclude = state.scan.exclude,
          .include_hidden = state.scan.include_hidden,
          .verbose = false,
          .skip_unreadable = true};
}

}  // namespace

// Judges the text alone and never touches the disk, so links are left to check_stays_inside in
// write_page_file.
bool writable_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos ||
      rel.find('\\') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  bool first = true;
  // Each turn takes one component: "a/../b" gives "a", then "..", which refuses it. The `<=` lets
  // a trailing slash yield a last, empty component, and empty components pass.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part == "." || part == "..") return false;
    // Only the first component is held to this: ".GIT/config" is refused, "notes/.git" is not.
    // Case is folded because some file systems treat both spellings as one folder.
    if (first && (ascii_iequal(part, ".skav") || ascii_iequal(part, ".git"))) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

std::string not_regular_text(std::string_view rel) {
  return std::string(rel) + " is not a regular file; it is left as it is";
}

// Checks the root, then the path, makes the parents, checks the path again and only then writes.
// Each step returns its own WriteFailure, so the caller can tell which one stopped the save.
tl::expected<std::string, WriteError> write_page_file(const AppState& state, const std::string& rel,
                                                      std::string_view body, bool mark_self_write) {
  const std::string& root = *state.vault_root;
  // Comes before anything is created: with the root gone, create_directories below would build a
  // new folder in its place and the page would land there.
  if (state.root_id)
    if (Status in_place = state.root_id->check(); !in_place) {
      const Error& e = in_place.error();
      return tl::unexpected(WriteError{WriteFailure::no_root, e.message(), e.message(), e.kind()});
    }
  const auto real_root = fs::real_path(root);
  if (!real_root) {
    // errno is read straight after the failed call, before another call can overwrite it.
    const Error e = Error::from_errno(errno);
    return tl::unexpected(WriteError{WriteFailure::no_root, e.message(), e.message(), ErrorKind::NotFound});
  }
  const std::string full = fs::join_path(root, rel);
  if (!writable_path(rel) || !fs::check_stays_inside(root, full))
    return tl::unexpected(WriteError{WriteFailure::escapes, "path escapes vault", "path escapes vault"});
  std::error_code ec;
  // Parents that already exist are no error, and the error_code form reports a failure instead of
  // throwing.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
  if (ec) {
    const Error e = Error::from_errno(ec.value());
    const std::string folder = std::filesystem::path(rel).parent_path().string();
    return tl::unexpected(WriteError{WriteFailure::mkdir, e.message(), folder + ": " + e.message(), e.kind()});
  }
  // The parents made may not be where they were checked to be: check again
  // now that they exist.
  if (!fs::check_stays_inside(root, full))
    return tl::unexpected(WriteError{WriteFailure::escapes, "path escapes vault", "path escapes vault"});
  // Null both when the caller wants no mark and when the state has no set, so one test covers both
  // below.
  collab::SelfWriteSet* marks = mark_self_write ? state.self_writes.get() : nullptr;
  // The mark goes in before the file appears, so the new content is never on disk without it. Path
  // and body together identify it, and take() must be given the same two.
  if (marks) marks->insert(full, body);
  if (Status s = fs::write_file_atomic(full, body, fs::page_write_options()); !s) {
    if (marks) marks->take(full, body);  // nothing was written: forget the mark
    // A conflict here means the name is held by something other than a regular file, which gets
    // its own failure and wording.
    if (s.error().kind() == ErrorKind::Conflict)
      return tl::unexpected(
          WriteError{WriteFailure::not_regular, s.error().one_line(), not_regular_text(rel), ErrorKind::Conflict});
    return tl::unexpected(
        WriteError{WriteFailure::write, s.error().one_line(), rel + ": " + s.error().chain().back(), s.error().kind()});
  }
  return full;
}

// A user without a profile, or one whose profile fails to load, gets the default author, so a
// commit never lacks a name.
CommitAuthor author_of(const AppState& state, const std::optional<std::string>& user) {
  if (!user) return {};
  auto profile = user::load_profile(*state.vault_root, *user);
  if (!profile || !*profile) return {};
  return {(*profile)->name, (*profile)->id};
}

void record_change(const AppState& state, const std::vector<std::string>& paths, const CommitAuthor& author,
                   const std::optional<std::string>& message) {
  vault::ChangeRequest change{.root = *state.vault_root, .scan = scan_of(state)};
  // Every path carries the same author and message; one request for all of them means one
  // apply_change call, however many files the route touched.
  for (const std::string& p : paths) change.pages.push_back({p, author.name, author.id, message});
  change.git = state.git.get();
  change.root_id = state.root_id.get();
  change.author = history::Author{author.name, author.id + "@vault"};
  // In place while the lock is held, so that a later change's index never
  // gives way to an earlier one's.
  change.on_loaded = [&state](const std::shared_ptr<const vault::LoadedVault>& v) {
    install(state, v);
    return true;
  };
  auto report = vault::apply_change(change);
  if (!report) {
    log_line("reindex error: " + report.error().one_line());
    return;
  }
  // The request as a whole succeeded, so each failed step is logged by itself and the others
  // stand.
  for (const vault::ChangeFailure& f : report->failures)
    log_line(f.step == vault::ChangeStep::commit ? "warning: git auto-commit failed: " + f.error.one_line()
                                                 : "warning: " + vault::failure_text(f));
}

// Does nothing unless the store has the page loaded: with no live document, the file just written
// is all there is to update.
void merge_live_save(const AppState& state, const std::string& key, const std::string& full_path,
                     std::string_view author, std::string_view text, const SaveBase& base) {
  if (!state.crdt_store || !state.crdt_store->is_loaded(key)) return;
  // Later reads of the document go to the file just written, whatever
  // spelling of the page loaded it.
  state.crdt_store->register_file_path(key, full_path);
  // Subscribed before the merge so that the batch it produces has a channel to go out on. The
  // callback holds its own shared pointer, and without a hub the merge still runs but sends
  // nothing.
  std::shared_ptr<collab::PageChannel> channel = state.ws_hub ? state.ws_hub->subscribe(key) : nullptr;
  Status merged = state.crdt_store->merge_save(
      key, author, text, base.version,
      [channel](collab::ServerMsg m) {
        if (channel) channel->send(m);
      },
      base.client_id);
  if (!merged) log_line("warning: live merge of the save of " + key + ": " + merged.error().one_line());
  // Gives back the subscription taken above, and is reached whether or not the merge succeeded.
  if (state.ws_hub) state.ws_hub->release(key);
}

// The live text comes first because it may be ahead of the file. A store that has no hash for the
// page falls through to the file.
std::optional<std::string> current_page_hash(const AppState& state, const std::string& key, const std::string& rel) {
  if (state.crdt_store)
    if (const auto status = state.crdt_store->crdt_status(key); status && status->text_hash) return status->text_hash;
  // Read through ConfinedRoot, with the path relative to the vault root. A failed read counts as
  // no page.
  auto text = fs::ConfinedRoot(*state.vault_root).read(rel);
  if (!text) return std::nullopt;
  return merkle::blake3(*text).to_hex();
}

// The hash is looked up once and every listed tag is compared with that one value. An empty header
// value names no tag, so it fails.
std::optional<std::string> failed_if_match(const AppState& state, std::optional<std::string_view> if_match,
                                           const std::string& key, const std::string& rel) {
  if (!if_match) return std::nullopt;
  const std::optional<std::string> current = current_page_hash(state, key, rel);
  std::string_view rest = *if_match;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    // The list is cut at commas: `"aa", "bb"` gives `"aa"`, then `"bb"` once the blank is trimmed.
    std::string_view tag = text::trim_white_space(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (tag == "*" && current) return std::nullopt;
    // Quotes come off only as a pair. A weak tag such as W/"aa" starts with W, stays whole and so
    // equals no hash.
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    if (current && tag == *current) return std::nullopt;
  }
  return current.value_or(std::string());
}

}  // namespace skav::web
