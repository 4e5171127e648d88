#include "site/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/fs/confined.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/unique_fd.hpp"

namespace skav::site {

namespace {

// True when the regular file at `path` holds exactly what `produce` hands
// on (`size` bytes in all). Read a block at a time and given up at the
// first block that differs: a large index that changed in one place is
// seldom read whole, and none is held in memory.
bool holds_exactly(const std::string& path, std::uint64_t size, const PieceMaker& produce) {
  const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || std::uint64_t(st.st_size) != size) return false;
  const std::size_t block_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(256u << 10, std::max<std::uint64_t>(size, 1)));
  const auto block = std::make_unique_for_overwrite<char[]>(block_size);
  std::uint64_t offset = 0;  // of the next byte to compare
  const Status same = produce([&](std::string_view piece) -> Status {
    while (!piece.empty()) {
      if (offset >= size) return fail("longer than the file");
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>({block_size, size - offset, piece.size()}));
      std::size_t got = 0;
      if (fs::read_full_at(fd.get(), offset, block.get(), want, got) != 0 || got != want ||
          std::memcmp(block.get(), piece.data(), want) != 0)
        return fail("differs");
      offset += want;
      piece.remove_prefix(want);
    }
    return {};
  });
  if (!same || offset != size) return false;
  // The file may have grown while it was read.
  char extra = 0;
  return ::pread(fd.get(), &extra, 1, static_cast<off_t>(size)) == 0;
}

}  // namespace

bool is_safe_output_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = rel.find('/', start);
    std::string_view segment = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<OutputDir> OutputDir::open(std::string root) {
  if (root.empty()) return fail(ErrorKind::Usage, "the output directory is empty");
  if (auto made = fs::create_dirs(root); !made) {
    return fail(std::move(made.error()).context(fmt::format("failed to create {}", fs::escaped_path(root))));
  }
  return OutputDir(std::move(root));
}

OutputDir::OutputDir(std::string root) : root_(std::move(root)), real_root_(fs::real_path(root_).value_or("")) {
  if (!real_root_.empty()) remember_folder("");
}

OutputDir::OutputDir(OutputDir&& other) noexcept
    : root_(std::move(other.root_)),
      real_root_(std::move(other.real_root_)),
      checked_folders_(std::move(other.checked_folders_)),
      tidied_folders_(std::move(other.tidied_folders_)),
      written_(std::move(other.written_)),
      files_written_(other.files_written_.load()),
      files_unchanged_(other.files_unchanged_.load()),
      bytes_written_(other.bytes_written_.load()) {}

std::string OutputDir::folder_path(std::string_view folder) const {
  std::string path = root_;
  if (!folder.empty()) {
    if (path.back() != '/') path += '/';
    path += folder;
  }
  return path;
}

bool OutputDir::folder_checked(std::string_view folder) const {
  FolderIdentity known;
  {
    std::lock_guard lock(folders_lock_);
    auto it = checked_folders_.find(folder);
    if (it == checked_folders_.end()) return false;
    known = it->second;
  }
  struct stat st {};
  return ::stat(folder_path(folder).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         std::uint64_t(st.st_dev) == known.device && std::uint64_t(st.st_ino) == known.inode;
}

bool OutputDir::remember_folder(std::string_view folder) const {
  const std::string path = folder_path(folder);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const auto real = fs::real_path(path);
  if (!real || !fs::is_within(*real, real_root_)) return false;
  std::lock_guard lock(folders_lock_);
  checked_folders_.insert_or_assign(std::string(folder),
                                    FolderIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
  return true;
}

bool OutputDir::make_folder(std::string_view folder) const {
  const std::string path = folder_path(folder);
  if (::mkdir(path.c_str(), 0777) != 0) {
    if (errno != ENOENT || folder.empty()) return errno == EEXIST && remember_folder(folder);
    // Its parent is missing too: made first, the same way, so that every
    // folder on the way is one this build knows.
    const std::size_t up = folder.rfind('/');
    if (!make_folder(up == std::string_view::npos ? std::string_view() : folder.substr(0, up))) return false;
    if (::mkdir(path.c_str(), 0777) != 0) return errno == EEXIST && remember_folder(folder);
  }
  return note_made(folder, path);
}

bool OutputDir::make_new_folder(std::string_view folder) const {
  const std::string path = folder_path(folder);
  return ::mkdir(path.c_str(), 0777) == 0 && note_made(folder, path);
}

bool OutputDir::note_made(std::string_view folder, const std::string& path) const {
  // Made here, under a folder found good: a real folder inside the root.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::lock_guard lock(folders_lock_);
  checked_folders_.insert_or_assign(std::string(folder),
                                    FolderIdentity{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)});
  tidied_folders_.insert(path);  // new, so nothing to tidy
  return true;
}

void OutputDir::tidy_folder(const std::string& dir) const {
  {
    std::lock_guard lock(folders_lock_);
    if (!tidied_folders_.insert(dir).second) return;
  }
  // A folder this build has yet to make has nothing to tidy, and this
  // process's own temporary files are never taken for stale ones.
  (void)fs::remove_stale_temp_files(dir);
}

fs::WriteOptions OutputDir::prepare(const Target& t) const {
  const bool folder_there = t.folder_exists || (t.folder_missing && make_folder(t.folder));
  tidy_folder(fs::parent_dir(t.path));
  fs::WriteOptions options;
  options.create_parents = !folder_there;
  options.remove_stale_temps = false;
  // Each run writes the whole site again, so a file lost to a power cut
  // comes back with the next build; the rename alone keeps it whole.
  options.durable = false;
  options.replaces_nothing = t.file == Target::File::Absent;
  return options;
}

std::optional<std::uint64_t> OutputDir::size_there(const Target& t) {
  switch (t.file) {
    case Target::File::Absent: return std::nullopt;
    case Target::File::Regular: return t.size;
    case Target::File::Unknown: break;
  }
  if (auto existing = fs::file_identity(t.path)) return existing->size;
  return std::nullopt;
}

Result<std::string> OutputDir::path_of(std::string_view rel) const {
  auto t = resolve(rel);
  if (!t) return fail(std::move(t.error()));
  return std::move(t->path);
}

Result<OutputDir::Target> OutputDir::resolve(std::string_view rel, bool to_write) const {
  if (!is_safe_output_path(rel)) {
    return fail(ErrorKind::Refused,
                fmt::format("refusing to write outside the output directory: {}", fs::escaped_path(rel)));
  }
  Target t;
  t.path = root_;
  if (t.path.back() != '/') t.path += '/';
  t.path += rel;
  // Resolving every folder of every path again would cost system calls per
  // folder level and file: while the path still leads to a folder found
  // good before, only the file itself, if it is a symbolic link, is
  // resolved.
  const std::size_t slash = rel.rfind('/');
  t.folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  if (!real_root_.empty() && folder_checked(t.folder)) {
    struct stat st {};
    t.folder_exists = true;
    if (::lstat(t.path.c_str(), &st) != 0) {
      if (errno == ENOENT) t.file = Target::File::Absent;
      return t;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISREG(st.st_mode)) t.file = Target::File::Regular, t.size = std::uint64_t(st.st_size);
      return t;
    }
    if (const auto real = fs::real_path(t.path); real && fs::is_within(*real, real_root_)) return t;
    t.folder_exists = false;
  }
  // A page's own folder, the first time: its parent is known good, so it
  // is made at once; made here, it is a real folder inside the root.
  if (to_write && !real_root_.empty() && !t.folder.empty()) {
    const std::size_t up = t.folder.rfind('/');
    const std::string_view parent = up == std::string_view::npos ? std::string_view() : t.folder.substr(0, up);
    if (folder_checked(parent) && make_new_folder(t.folder)) {
      t.folder_exists = true;
      t.file = Target::File::Absent;
      return t;
    }
  }
  // A folder still to be made under one found good, every folder between
  // missing too, holds nothing that could lead elsewhere.
  if (!real_root_.empty()) {
    std::string_view level = t.folder;
    while (!level.empty()) {
      struct stat st {};
      if (::lstat(folder_path(level).c_str(), &st) == 0 || errno != ENOENT) break;
      const std::size_t up = level.rfind('/');
      const std::string_view parent = up == std::string_view::npos ? std::string_view() : level.substr(0, up);
      if (folder_checked(parent)) {
        t.folder_missing = true;
        t.file = Target::File::Absent;
        return t;
      }
      level = parent;
    }
  }
  if (auto inside = fs::check_stays_inside(root_, t.path); !inside) return fail(std::move(inside.error()));
  if (!real_root_.empty()) t.folder_exists = remember_folder(t.folder);
  return t;
}

Status OutputDir::write(std::string_view rel, std::string_view bytes) {
  if (auto wrote = write_changed(rel, bytes); !wrote) return fail(std::move(wrote.error()));
  return {};
}

Result<bool> OutputDir::write_changed(std::string_view rel, std::string_view bytes) {
  auto at = write_changed_at(rel, bytes);
  if (!at) return fail(std::move(at.error()));
  return at->has_value();
}

Result<std::optional<std::string>> OutputDir::write_changed_at(std::string_view rel, std::string_view bytes) {
  auto target = resolve(rel, true);
  if (!target) return fail(std::move(target.error()));
  std::string& path = target->path;
  if (size_there(*target) == bytes.size() &&
      holds_exactly(path, bytes.size(), [&](const fs::PieceSink& sink) { return sink(bytes); })) {
    files_unchanged_.fetch_add(1, std::memory_order_relaxed);
    return std::optional<std::string>();
  }
  if (auto written = fs::write_file_atomic(path, bytes, prepare(*target)); !written) {
    return fail(std::move(written.error()));
  }
  note_written(rel, bytes.size());
  return std::optional<std::string>(std::move(path));
}

Status OutputDir::write_produced(std::string_view rel, std::uint64_t size, const PieceMaker& produce) {
  auto target = resolve(rel, true);
  if (!target) return fail(std::move(target.error()));
  const std::string& path = target->path;
  if (size_there(*target) == size && holds_exactly(path, size, produce)) {
    files_unchanged_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  const fs::WriteOptions options = prepare(*target);
  // Small pieces go out gathered, not one write each.
  constexpr std::size_t kChunk = 1u << 20;
  std::uint64_t produced = 0;
  auto written = fs::write_file_atomic_pieces(
      path,
      [&](const fs::PieceSink& sink) -> Status {
        std::string buffer;
        buffer.reserve(kChunk);
        Status made = produce([&](std::string_view p) -> Status {
          produced += p.size();
          if (p.size() >= kChunk) {
            if (!buffer.empty()) {
              if (Status s = sink(buffer); !s) return s;
              buffer.clear();
            }
            return sink(p);
          }
          if (buffer.size() + p.size() > kChunk) {
            if (Status s = sink(buffer); !s) return s;
            buffer.clear();
          }
          buffer.append(p);
          return {};
        });
        if (!made) return made;
        // A maker that hands on other than it said would leave a file
        // the caller does not expect.
        if (produced != size) return fail(fmt::format("{} bytes made where {} were expected", produced, size));
        return buffer.empty() ? Status{} : sink(buffer);
      },
      options);
  if (!written) return fail(std::move(written.error()));
  note_written(rel, size);
  return {};
}

void OutputDir::note_written(std::string_view rel, std::uint64_t bytes) {
  files_written_.fetch_add(1, std::memory_order_relaxed);
  bytes_written_.fetch_add(bytes, std::memory_order_relaxed);
  std::lock_guard held(written_lock_);
  written_.emplace_back(rel);
}

std::vector<std::string> OutputDir::written_paths() const {
  std::lock_guard held(written_lock_);
  return written_;
}

void OutputDir::for_each_written(FunctionRef<void(std::string_view)> visit) const {
  std::lock_guard held(written_lock_);
  for (const std::string& rel : written_) visit(rel);
}

OutputDir::Counts OutputDir::counts() const {
  return {.files_written = files_written_.load(),
          .files_unchanged = files_unchanged_.load(),
          .bytes_written = bytes_written_.load()};
}

void remove_own_file(const OutputDir& out, std::string_view rel, std::string_view magic) {
  auto path = out.path_of(rel);
  if (!path) return;
  // read_file_head refuses anything but a regular file.
  if (auto head = fs::read_file_head(*path, magic.size()); head && *head == magic) (void)::unlink(path->c_str());
}

}  // namespace skav::site
