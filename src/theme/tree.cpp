/*
 * Copies directory trees and searches them for theme manifests. Both kinds of copy run the same
 * depth-first walk, which passes one Walk record through all levels; copy_file adds each file to
 * its totals, so the limits hold for the tree as a whole. A failed listing or copy ends the walk
 * at once, while a skipped entry lets it go on. The search recurses separately and passes over
 * directories it cannot read.
 */
#include "theme/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/output.hpp"
#include "base/text/utf8.hpp"
#include "config/common.hpp"

namespace skav::theme {

namespace {

using config::join_path;

// A null options means no limits and no notes, which is how copy_dir_recursive runs.
struct Walk {
  const CopyOptions* options = nullptr;
  bool skip_git_names = true;
  // Message forms, which differ between the theme copy and the plain copy.
  const char* read_dir_text = "failed to read directory {}";
  const char* create_dir_text = "failed to create directory {}";
  CopyStats stats;
};

void tell(const Walk& w, std::string text) {
  if (w.options && w.options->note) w.options->note(text);
}

Error errno_error(int err, std::string outer) { return Error::from_errno(err).context(std::move(outer)); }

// One regular file, opened without following a link and checked to be the
// file that was listed, so a swap between listing and opening is caught.
Status copy_file(const std::string& src, const std::string& dst, const struct stat& listed, Walk& w) {
  auto copy_failed = [&](int err) { return fail(errno_error(err, fmt::format("failed to copy {} to {}", src, dst))); };
  fs::UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return copy_failed(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return copy_failed(errno);
  if (!S_ISREG(st.st_mode) || st.st_ino != listed.st_ino || st.st_dev != listed.st_dev) return copy_failed(ESTALE);
  fs::UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out) return copy_failed(errno);
  const std::uint64_t limit = w.options ? w.options->limits.max_bytes : UINT64_MAX;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return copy_failed(errno);
    }
    if (n == 0) break;
    // Tested before the write, so the bytes written never pass the limit. Reaching it exactly is
    // allowed: with a limit of 10 and 8 bytes copied, a read of 2 passes and one of 3 fails.
    if (w.stats.bytes + static_cast<std::uint64_t>(n) > limit) {
      return fail(fmt::format("the theme is larger than the limit of {} bytes (at {})", limit, src));
    }
    if (write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))) != 0) return copy_failed(errno);
    w.stats.bytes += static_cast<std::uint64_t>(n);
  }
  // The umask may have removed bits from the mode given to open, and a file that already existed
  // kept its old mode, so it is set again here.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return copy_failed(errno);
  // Closed by hand because a delayed write error may show only here; release() gives up ownership
  // first, so the destructor does not close the descriptor again.
  if (::close(out.release()) != 0) return copy_failed(errno);
  ++w.stats.files;
  return {};
}

// rel only serves the notes; the paths used come from src_dir and dst_dir. dst_dir must exist
// already, so each subdirectory is created before the walk enters it.
Status walk(const std::string& src_dir, const std::string& dst_dir, const std::string& rel, Walk& w) {
  auto entries = fs::list_dir(src_dir);
  if (!entries) return fail(entries.error().error().context(fmt::format(fmt::runtime(w.read_dir_text), src_dir)));
  for (const fs::DirEntry& e : *entries) {
    std::string shown = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos) {
      tell(w, fmt::format("skipped an entry with a disallowed name: {}", fs::escaped_path(shown)));
      continue;
    }
    std::string src = join_path(src_dir, e.name);
    std::string dst = join_path(dst_dir, e.name);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) continue;  // unreadable entries are passed over
    if (S_ISLNK(st.st_mode)) {
      tell(w, fmt::format("skipped symbolic link {}", fs::escaped_path(shown)));
    } else if (S_ISDIR(st.st_mode)) {
      if (w.skip_git_names && (e.name == ".git" || e.name == ".github")) continue;
      if (Status made = fs::create_dirs(dst); !made) {
        return fail(Error(made.error().chain().back()).context(fmt::format(fmt::runtime(w.create_dir_text), dst)));
      }
      if (Status inner = walk(src, dst, shown, w); !inner) return inner;
    } else if (S_ISREG(st.st_mode)) {
      if (w.skip_git_names && (e.name == ".gitignore" || e.name == ".gitattributes")) continue;
      // Tested before the file is created: with max_files at 3, the third file passes, since 2 + 1
      // is not above 3, and a fourth fails.
      if (w.options && w.stats.files + 1 > w.options->limits.max_files) {
        return fail(fmt::format("the theme holds more than the limit of {} files", w.options->limits.max_files));
      }
      if (Status copied = copy_file(src, dst, st, w); !copied) return copied;
    } else {
      tell(w, fmt::format("skipped special file {}", fs::escaped_path(shown)));
    }
  }
  return {};
}

// A directory with a manifest is still searched, so themes nested in themes are found. The
// recursion goes on with the raw name, because the lossy text put in out may no longer match the
// path on disk.
void find_dirs(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  auto entries = fs::list_dir(rel.empty() ? root : join_path(root, rel));
  if (!entries) return;
  for (const fs::DirEntry& e : *entries) {
    if (e.name == ".git" || e.name == ".github") continue;
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    std::string full = join_path(root, child);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct stat manifest {};
    if (::lstat(join_path(full, "theme.toml").c_str(), &manifest) == 0) out.push_back(text::decode_lossy(child));
    find_dirs(root, child, out);
  }
}

}  // namespace

Result<CopyStats> copy_theme_tree(const std::string& root, const std::string& dest, const CopyOptions& options) {
  Walk w;
  w.options = &options;
  if (Status s = walk(root, dest, "", w); !s) return fail(std::move(s.error()));
  return w.stats;
}

Status copy_dir_recursive(const std::string& source, const std::string& dest) {
  if (Status made = fs::create_dirs(dest); !made) {
    return fail(Error(made.error().chain().back()).context(fmt::format("failed to create {}", dest)));
  }
  Walk w;
  w.skip_git_names = false;
  w.read_dir_text = "failed to read {}";
  w.create_dir_text = "failed to create {}";
  return walk(source, dest, "", w);
}

std::vector<std::string> find_theme_dirs(const std::string& root) {
  std::vector<std::string> out;
  find_dirs(root, "", out);
  // The search puts a/b straight after a, but in byte order a-b comes between them, as '-' is
  // below '/'.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace skav::theme
