/*
 * Works out the commit a vault stands at by reading git's own files, and runs the git program only
 * for the dirty flag. The path goes from the nearest `.git` upwards, through HEAD, to an id held
 * directly or behind a ref. Each step that fails returns the state as filled so far, so a dirty
 * flag never appears without a commit.
 */
#include "history/git_provenance.hpp"

#include "base/text/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/proc/proc.hpp"
#include "base/text/utf8.hpp"

namespace skav::history {

namespace {

bool is_commit_id(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> find_git_dir(const std::string& start) {
  namespace sfs = std::filesystem;
  sfs::path d = sfs::absolute(sfs::path(start));
  while (true) {
    sfs::path candidate = d / ".git";
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) return candidate.native();
    // At the root, parent_path() gives the root back, which ends the climb.
    sfs::path parent = d.parent_path();
    if (parent == d || parent.empty()) return std::nullopt;
    d = parent;
  }
}

// The loose file goes first because git writes a moved ref there while packed-refs may still hold
// its older id. A loose file without a plain id falls through to packed-refs.
std::optional<std::string> resolve_ref(const std::string& git_dir, std::string_view ref) {
  if (auto loose = fs::read_existing_state_file(git_dir + "/" + std::string(ref))) {
    std::string_view id = text::trim_ascii_space(*loose);
    if (is_commit_id(id)) return std::string(id);
  }
  auto packed = fs::read_existing_state_file(git_dir + "/packed-refs");
  if (!packed) return std::nullopt;
  std::string_view rest = *packed;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    std::size_t sp = line.find(' ');
    // Peeled tag lines ("^<id>") and blank lines carry no ref name.
    if (sp == std::string_view::npos) continue;
    // For "<40 hex digits> refs/heads/main", `sp` is 40: the id lies before it and the ref name
    // after.
    if (text::trim_ascii_space(line.substr(sp + 1)) == ref && is_commit_id(line.substr(0, sp))) {
      return std::string(line.substr(0, sp));
    }
  }
  return std::nullopt;
}

}  // namespace

GitHeadState git_head_state(const std::string& vault_dir) {
  GitHeadState out;
  auto git_dir = find_git_dir(vault_dir);
  if (!git_dir) return out;
  auto head = fs::read_existing_state_file(*git_dir + "/HEAD");
  if (!head) return out;
  std::string_view content = text::trim_ascii_space(*head);
  if (content.size() < 5) return out;
  if (content.substr(0, 5) == "ref: ") {
    std::string_view ref = content.substr(5);
    // A ref name never climbs out of the git directory.
    if (!fs::is_safe_relative_path(ref)) return out;
    out.git_commit = resolve_ref(*git_dir, ref);
  } else if (is_commit_id(content)) {
    out.git_commit = std::string(content);
  }
  // An unborn branch ends here, with both fields absent.
  if (!out.git_commit) return out;
  if (!text::is_valid_utf8(vault_dir)) return out;
  proc::Command git("git");
  git.args({"-C", vault_dir, "status", "--porcelain"});
  git.stdin_mode(proc::Stdio::Null);
  auto run = git.run();
  if (!run || !run->status.success() || !text::is_valid_utf8(run->out)) return out;
  // Porcelain output is empty for an unchanged tree; a line such as " M a.md" gives true. With no
  // path argument, changes outside the vault folder but in the same repository count too.
  out.git_dirty = !text::trim_ascii_space(run->out).empty();
  return out;
}

}  // namespace skav::history
