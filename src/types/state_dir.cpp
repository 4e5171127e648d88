/*
 * Finds, creates and protects a vault's state folder. nearest_vault climbs from a folder to the
 * root, enclosing_vault builds on it to tell whether a folder lies inside another vault, and
 * create_state_dirs asks that question before it makes a new state folder. ignore_in_vault_git
 * works apart from these, on the .gitignore at the vault root. Nothing is cached: each call looks
 * at the disk again.
 */
#include "types/state_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::types {

std::string state_dir(const std::string& vault_root) { return fs::join_path(vault_root, ".skav"); }

std::optional<std::string> nearest_vault(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  // Tests the folder itself first, then each parent: /a/b, /a, / for the start /a/b. The root is
  // tested too before the loop gives up.
  for (std::string at = folder;; at = fs::parent_dir(at)) {
    if (fs::is_dir(state_dir(at))) return at;
    if (at == "/" || at.empty()) return std::nullopt;
  }
}

std::optional<std::string> enclosing_vault(const std::string& folder) {
  if (folder.empty() || folder == "/") return std::nullopt;
  // Starts at the parent, so a state folder in `folder` itself does not count.
  auto outer = nearest_vault(fs::parent_dir(folder));
  if (!outer) return std::nullopt;
  // The vault's own state or git folder holds no folder of its pages.
  const std::string_view below = std::string_view(folder).substr(outer->size() == 1 ? 1 : outer->size() + 1);
  // With a vault at /v, the folder /v/notes/a leaves "notes/a" and top "notes", so /v is returned;
  // /v/.git/x gives ".git" and none. A vault at / has no extra separator to skip.
  const std::string_view top = below.substr(0, below.find('/'));
  if (top == ".skav" || top == ".git") return std::nullopt;
  return outer;
}

Status create_state_dirs(const std::string& vault_root, const std::string& dir, unsigned mode) {
  const std::string state = state_dir(vault_root);
  if (!fs::is_dir(state)) {
    // Asked only while the state folder is missing; a nested vault that already has one goes on
    // working.
    if (auto outer = enclosing_vault(vault_root))
      return fail(Error(fmt::format("not making a vault in {}: it is a folder of the vault at {}",
                                    text::for_terminal(vault_root), text::for_terminal(*outer)))
                      .with_hint(fmt::format("run skav in {} (or with --dir {}) to work on the whole vault",
                                             text::for_terminal(*outer), text::for_terminal(*outer))));
    if (Status made = fs::create_dirs(state, mode); !made) return made;
    // Best effort: a folder without it still works. Two makers at once
    // write it once.
    const std::string ignore = fs::join_path(state, ".gitignore");
    // O_EXCL makes the open fail when the file exists, so existing content is never overwritten.
    const int fd = ::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!::write(fd, "*\n", 2);
      ::close(fd);
    }
  }
  return fs::create_dirs(dir, mode);
}

Status ignore_in_vault_git(const std::string& vault_root, std::span<const std::string_view> entries,
                           std::string_view heading) {
  const std::string path = fs::join_path(vault_root, ".gitignore");
  // A FIFO or device in the file's place is refused, never waited on.
  auto bytes = fs::read_state_file(path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (*bytes && !text::is_valid_utf8(**bytes))
    return fail(Error(std::string(text::kNotUtf8)).context("failed to read " + path));
  std::string content = bytes->value_or(std::string());
  // The views point into content, which must stay unchanged while they are in use; the new text is
  // built in a copy.
  std::set<std::string_view> present;
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    present.insert(text::trim_white_space(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::vector<std::string_view> missing;
  for (std::string_view e : entries)
    if (!present.count(e)) missing.push_back(e);
  if (missing.empty()) return {};
  std::string out = content;
  if (!out.empty()) {
    if (out.back() != '\n') out += '\n';
    out += "\n";
    out += heading;
    out += '\n';
  }
  for (std::string_view e : missing) {
    out += e;
    out += '\n';
  }
  if (auto s = fs::write_file_atomic(path, out); !s)
    return fail(std::move(s.error()).context("failed to write " + path));
  return {};
}

}  // namespace skav::types
