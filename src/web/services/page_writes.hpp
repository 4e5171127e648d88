// What the page write routes share: the request's page path, the
// containment of every write in the vault, the write itself (a temporary
// file renamed over the page, so a failed or killed write never leaves half
// a page), the git commit, the rebuild of the index and the search index,
// the history snapshot and the live document that follows the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "engine/vault_index.hpp"
#include "web/app_state.hpp"

namespace skav::web {

// The largest page body a write route takes.
inline constexpr std::size_t kMaxPageBody = 10'485'760;

// Whether a vault-relative path may name a file to write: not empty, not
// absolute, no NUL or backslash, no "." or ".." component, and a first
// component other than ".skav" and ".git" (ASCII case folded).
bool writable_path(std::string_view rel);

// `not_regular`: the name is held by something other than a regular file
// (a FIFO, a device, a link), which a page write never replaces.
enum class WriteFailure { escapes, no_root, mkdir, not_regular, write };
struct WriteError {
  WriteFailure kind = WriteFailure::write;
  std::string detail;                    // the full error, for the log
  std::string reason;                    // the vault path and the system's reason
  ErrorKind error = ErrorKind::Failure;  // the cause's kind, for the status
};

// The refusal of a write to `rel` held by something that is no regular file.
std::string not_regular_text(std::string_view rel);

// Writes `body` to the vault-relative `rel`: refused when the vault's
// folder is gone or moved since the start (no_root), when the path, or the
// nearest existing parent, resolves outside the vault root; the parents are
// created; the file is replaced by rename and flushed to disk. With
// `self_writes` the path is marked as the server's own first (and unmarked
// when the write fails). Returns the full path written.
tl::expected<std::string, WriteError> write_page_file(const AppState& state, const std::string& rel,
                                                      std::string_view body, bool mark_self_write);

struct CommitAuthor {
  std::string name = "skav";
  std::string id = "skav";
};
// The profile's name and id, or "skav" for both.
CommitAuthor author_of(const AppState& state, const std::optional<std::string>& user);

// After a route changed the files at `paths` (full paths): the vault's
// change service, which loads the vault again under the re-index lock,
// brings the search index up to it, commits each file (when the vault lies
// in a git repository) as `author` with `message`, and takes a history
// snapshot crediting the author; the new index goes in place as soon as it
// is loaded. Failures are warnings on the log: the write itself stands.
void record_change(const AppState& state, const std::vector<std::string>& paths, const CommitAuthor& author,
                   const std::optional<std::string>& message);

// What a save from the live editor says it started from: the store version
// its text was at (none: the current text), and the editor's client id.
struct SaveBase {
  std::optional<std::uint64_t> version;
  std::string client_id;
};

// After a save wrote `text` to the page's file (the full path): what the
// saver changed since the base's version is merged into the live document
// over what others typed meanwhile, as a batch by `author` that editors
// receive like any other; without a version, against the current text.
void merge_live_save(const AppState& state, const std::string& key, const std::string& full_path,
                     std::string_view author, std::string_view text, const SaveBase& base);

// The page's current hash (64 lower-case hex digits of BLAKE3): its live
// document's text when the store holds one, else its file's bytes; none
// for a page with no file.
std::optional<std::string> current_page_hash(const AppState& state, const std::string& key, const std::string& rel);

// An `If-Match` value that the page's current version fails (RFC 9110
// 13.1.1): the current hash, or an empty text when the page has no file.
// None when there is no If-Match or it names the current hash (quoted or
// not), or "*" for a page that exists; a weak tag never matches.
std::optional<std::string> failed_if_match(const AppState& state, std::optional<std::string_view> if_match,
                                           const std::string& key, const std::string& rel);

}  // namespace skav::web
