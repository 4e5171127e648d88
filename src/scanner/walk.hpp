// The vault walk: which files below the vault root are pages and rule files,
// under the ignore rules (`--exclude` overrides, `.ignore`, `.gitignore`
// inside a git working tree, the root `.skavignore`) and the fixed skips
// (`.git`, `node_modules`, `.skav`, nested vaults, hidden directories,
// links that lead out of the vault).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "scanner/ignore.hpp"
#include "types/page.hpp"

namespace skav::scanner {

struct ScanOptions {
  std::vector<std::string> exclude;  // --exclude patterns, gitignore syntax, relative to the root
  bool include_hidden = false;       // also walk directories whose name starts with "."
  bool verbose = false;              // report each directory refused by a skip reason
  // A page or rule file that cannot be read (not UTF-8, not readable) is
  // passed over rather than failing the scan: a running server's rescans,
  // so that one such file never stops the rest of the vault updating.
  bool skip_unreadable = false;
};

// Where `hook new` writes a hook's fixtures, relative to the vault root.
inline constexpr std::string_view kHookFixturesDir = "tests/hook-fixtures";

enum class SkipReason : std::uint8_t {
  Hardcoded,     // .git, node_modules, .skav, tests/hook-fixtures
  NestedVault,   // a directory with a .skav of its own
  Dotdir,        // a directory whose name starts with "."
  OutsideVault,  // a symbolic link that resolves outside the vault
  SiteOutput,    // a directory the static build marked as its output
  Keep,
};

// The file the static build leaves in its output directory, so that no
// walk reads the generated site back as pages.
inline constexpr std::string_view kSiteOutputMarker = ".skav-site";

// A page or rule file whose path is not UTF-8 is passed over by the walk:
// no record or cache can name it. Each is warned about once per process
// ("Warning: skipped <path, bytes escaped>: its name is not valid UTF-8"),
// and the names passed over below `root` (as the walk was given it) so far
// are kept, escaped, in the order met, for `check` to report.
void note_non_utf8_name(const std::string& root, std::string_view rel_path);
std::vector<std::string> skipped_non_utf8_names(const std::string& root);

// The files a scan with `skip_unreadable` passed over because they could
// not be read, below `root`, each with its reason (the error's cause), in
// the order met: each is warned about once while it stays unreadable
// ("Warning: skipped <path, bytes escaped>: <reason>"), and leaves the list
// once a scan reads it.
struct UnreadableFile {
  std::string path;  // escaped as escaped_path shows it
  std::string reason;
};
std::vector<UnreadableFile> skipped_unreadable_files(const std::string& root);

// "hardcoded", "nested-vault", "dotdir", "outside-vault", "site-output";
// empty for Keep.
std::string_view skip_reason_name(SkipReason reason);

// The verdict on one directory entry; files are always kept. A hidden
// directory is still kept when the root ignore matcher's last matching
// pattern for it is a negation ("!.config/").
SkipReason skip_reason(std::string_view rel_path, std::string_view name_bytes,
                       std::optional<std::string_view> name_text, bool is_dir, bool include_hidden, bool has_own_vault,
                       const IgnoreRules* root_matcher);

// skip_reason for one component of a changed path, as the file watcher asks
// it; a directory holding a `.skav` directory is a nested vault.
SkipReason is_ignored_watch_path(std::string_view rel_path, std::string_view name_bytes,
                                 std::optional<std::string_view> name_text, bool is_dir, bool include_hidden,
                                 const std::string& abs_path, const IgnoreRules* root_matcher);

// The root's `.gitignore` then its `.skavignore`, as one rule set; nothing
// when neither file exists.
std::optional<IgnoreRules> root_ignore_matcher(const std::string& root);

// One directory entry as the walk filter sees it.
struct WalkEntry {
  std::string path;      // the root joined with rel_path
  std::string rel_path;  // relative to the vault root
  std::string name;      // last component, as bytes
  bool is_dir = false;   // a directory, not a link to one
  bool is_symlink = false;
  bool is_regular = false;  // a regular file by the directory listing itself
};

// The walk's entry filter: applied after the overrides and ignore files, it
// refuses directories by skip_reason and links that lead out of the vault,
// and with `verbose` logs each refusal (base/log.hpp).
class WalkFilter {
 public:
  WalkFilter(std::string root, ScanOptions options, std::optional<IgnoreRules> root_matcher);
  // The reason the entry is refused, Keep when it is not; nothing logged.
  SkipReason refusal(const WalkEntry& entry) const;
  // What allows() logs of a refusal (with `verbose` only).
  void log_refusal(std::string_view rel_path, SkipReason reason) const;

 private:
  std::string root_;
  std::string canonical_root_;
  ScanOptions options_;
  std::optional<IgnoreRules> root_matcher_;
};

enum class VaultFileKind : std::uint8_t { Page, RuleFile };

struct VaultFile {
  std::string path;      // the root joined with rel_path, for reading
  std::string rel_path;  // relative to the vault root, as bytes
  VaultFileKind kind = VaultFileKind::Page;
};

// Called with the relative path of every other regular file the walk
// keeps (an image, a PDF): the vault's attachments.
using OtherFileSink = std::function<void(const std::string& rel_path)>;

// Walks the vault and calls `visit` for each page (".md", ".fountain") and
// rule file (".tvl") in walk order: depth first, a directory's entries in
// the order the file system lists them, and `other`, when given, for each
// other regular file under the same rules whose path is UTF-8. The first
// error (an `--exclude` problem, an unreadable directory, an error from
// `visit`) ends the walk. A folder or file below the root that vanishes
// while the walk runs (removed, or a folder on its path replaced by a
// file) is passed over as if it had never been listed.
//
// With `threads` above 1 the folders are listed and their entries judged
// on that many threads, and then everything is reported on the calling
// thread: the same calls, refusals logged and failure, in the same order,
// as on one thread.
Status for_each_vault_file(const std::string& root, const ScanOptions& options,
                           const std::function<Status(const VaultFile&)>& visit, const OtherFileSink& other = {},
                           unsigned threads = 1);

// The same files as a list.
Result<std::vector<VaultFile>> list_vault_files(const std::string& root, const ScanOptions& options,
                                                unsigned threads = 1);

// A file's text, which must be UTF-8 (the error names the file), and its
// modification time.
struct VaultFileText {
  std::string text;
  types::FileTime mtime{};
};
Result<VaultFileText> read_vault_file(const VaultFile& file);

// The record of a rule file: one rule block holding the whole text.
types::ParsedFile rule_file_record(const VaultFile& file, std::string text, types::FileTime mtime);

// The page parser a walk hands each page's text to: (relative path, text,
// page name) to record.
using PageParser =
    std::function<types::ParsedFile(std::string_view rel_path, std::string_view text, std::string_view page_name)>;

// Every page and rule file of the vault as records, in walk order; pages
// go through `parse`, rule files are not parsed. Any failure fails the
// whole walk, except that a file gone by the time it is read is left out,
// as the listing leaves out what vanishes. With `threads` above 1 the vault
// is listed on that many threads too (see for_each_vault_file), and the files
// are read and parsed on that many threads once the walk has listed them;
// the records, their order and the error returned are the same as those of
// a walk on one thread (the earliest failure in walk order wins), but what
// the parser logs may come in another order.
//
// `known`, when given, is asked with each file's relative path and
// modification time before the text is read; when it answers true the
// caller already holds the file's record, and the walk only opens the file
// (so an unreadable file still fails the walk; see `settled`) and gives a
// record holding just `path` and `mtime`. It is called on the walk's
// threads. With `threads` above 1 every listed file is probed for its time
// before `known` is first asked, so a `known` that waits for something (a
// cache being read) waits while the files are probed; a file that cannot
// be opened is not offered and its read reports the failure.
//
// `attachments`, when given, receives the paths of the other files the
// walk kept (see OtherFileSink), in byte order.
//
// `settled`, when given with `known`, is the time the caller's records were
// written: a file whose status (ctime) last changed before it, and whose
// mode lets this process read it, is not opened but only stat'ed once.
//
// `watch`, when given, hears of the work as it goes (on more than one
// thread only): the count of files listed, before any is read, with an
// estimate of their bytes (from the sizes of a few dozen of them spread
// over the listing), and each
// record parsed, by its place in that listing, on the thread that parsed
// it. A record's place is its place in the result unless a file vanished.
using KnownFile = std::function<bool(std::string_view rel_path, types::FileTime mtime)>;
// A file's status as the walk took it: a regular file's own (never a
// link's target), for a later reader that would stat it again.
struct FileStamp {
  std::string rel_path;
  struct stat st {};
};
struct WalkWatch {
  std::function<void(std::size_t files, std::uint64_t bytes)> listed{};
  std::function<void(std::size_t at, const types::ParsedFile& record)> parsed{};
  // Told (on any thread, perhaps more than once) of a file whose status
  // changed since `settled`, as the walk probes it, before `known` is asked.
  std::function<void()> unsettled{};
  // Given, receives the status of each file the walk only stat'ed (settled
  // and readable, a regular file), in no set order.
  std::vector<FileStamp>* stamps = nullptr;
};
Result<std::vector<types::ParsedFile>> walk_vault_with(const std::string& root, const ScanOptions& options,
                                                       const PageParser& parse, unsigned threads = 1,
                                                       const KnownFile& known = {},
                                                       std::vector<std::string>* attachments = nullptr,
                                                       const struct timespec* settled = nullptr,
                                                       const WalkWatch* watch = nullptr);

}  // namespace skav::scanner
