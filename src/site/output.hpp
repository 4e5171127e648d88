// Where the static build writes: every file of the site goes through one
// OutputDir, which keeps each path under the output directory and writes
// each file to a temporary name before renaming it into place, so no file
// of the site is ever left half-written. A file whose bytes are already
// there is left alone, which keeps a rebuild after one edit cheap and the
// times of unchanged files as they were.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/function_ref.hpp"
#include "base/string_map.hpp"

namespace skav::site {

// A relative output path the site may hold: not empty, not absolute, no
// NUL or backslash, and no empty, "." or ".." segment.
bool is_safe_output_path(std::string_view rel);

// Hands a file's bytes to its sink in order, failing when the sink does.
using PieceMaker = std::function<Status(const fs::PieceSink& sink)>;

class OutputDir;
// Removes the regular file `rel` of `out` when it begins with `magic`: a
// file of the build's own that an older build left there. Anything else of
// that name is the user's and stays.
void remove_own_file(const OutputDir& out, std::string_view rel, std::string_view magic);

class OutputDir {
 public:
  // Creates the directory when missing; `root` is kept as given.
  static Result<OutputDir> open(std::string root);

  const std::string& root() const { return root_; }

  // The full path of `rel`, refused (ErrorKind::Refused) when `rel` is not
  // a safe output path or when it would resolve through a symbolic link
  // to a place outside the output directory.
  Result<std::string> path_of(std::string_view rel) const;

  // Writes `bytes` to `rel`, creating its folders; safe to call from many
  // threads for different paths.
  Status write(std::string_view rel, std::string_view bytes);
  // The same, telling whether the file was written (false: it held these
  // bytes already and was left alone).
  Result<bool> write_changed(std::string_view rel, std::string_view bytes);
  // The same, giving the full path of the file when it was written
  // (nothing when it was left alone), for a caller that goes on with it.
  Result<std::optional<std::string>> write_changed_at(std::string_view rel, std::string_view bytes);
  // The same for a file of `size` bytes that `produce` hands to its sink
  // in order, never joined in memory; it may be called twice, first to
  // compare with the file already there.
  Status write_produced(std::string_view rel, std::uint64_t size, const PieceMaker& produce);

  struct Counts {
    std::uint64_t files_written = 0;
    std::uint64_t files_unchanged = 0;
    std::uint64_t bytes_written = 0;
  };
  Counts counts() const;
  // The relative path of every file written so far (not those left alone),
  // in the order written; a file written twice is named twice.
  std::vector<std::string> written_paths() const;
  // The same, each handed to `visit` in turn without a copy; a write
  // meanwhile waits for it.
  void for_each_written(FunctionRef<void(std::string_view)> visit) const;
  // Removes the temporary files that killed writes left in the folder at
  // the full path `dir`, the first time this is asked for that folder;
  // every write through this object has it done for its folder.
  void tidy_folder(const std::string& dir) const;
  // Counts files a build found already made and so did not write.
  void note_unchanged(std::uint64_t files) { files_unchanged_.fetch_add(files, std::memory_order_relaxed); }

  OutputDir(OutputDir&& other) noexcept;
  OutputDir& operator=(OutputDir&&) = delete;
  OutputDir(const OutputDir&) = delete;

 private:
  explicit OutputDir(std::string root);
  std::string folder_path(std::string_view folder) const;
  bool folder_checked(std::string_view folder) const;
  bool remember_folder(std::string_view folder) const;
  // Makes a folder under one found good, and any missing between them,
  // and remembers each.
  bool make_folder(std::string_view folder) const;
  // Makes a folder right under one found good; false when it is there
  // already or cannot be made (left to the careful way).
  bool make_new_folder(std::string_view folder) const;
  // Remembers a folder just made at `path`.
  bool note_made(std::string_view folder, const std::string& path) const;
  // What path_of learnt of a path on the way.
  struct Target {
    std::string path;
    std::string_view folder;      // of the file, relative to the root
    bool folder_exists = false;   // there, and found good
    bool folder_missing = false;  // not there yet, nor any folder between it and one found good
    // An lstat of the file, when one was made: nothing there, or a regular
    // file of `size` bytes.
    enum class File { Unknown, Absent, Regular } file = File::Unknown;
    std::uint64_t size = 0;
  };
  // `to_write`: a missing folder of the file, right under one found good,
  // is made on the way (tried first, not looked for first).
  Result<Target> resolve(std::string_view rel, bool to_write = false) const;
  // The size of the regular file there now, links followed.
  static std::optional<std::uint64_t> size_there(const Target& t);
  // The options of a write to the target, its folder made and tidied.
  fs::WriteOptions prepare(const Target& t) const;
  void note_written(std::string_view rel, std::uint64_t bytes);
  struct FolderIdentity {
    std::uint64_t device = 0, inode = 0;
  };

  std::string root_;
  std::string real_root_;  // empty when it could not be resolved
  // Folders under the root found to be real folders that resolve inside
  // it, by what they were then: while a path still leads to that very
  // folder, a file in it needs only a look at itself.
  mutable std::mutex folders_lock_;
  mutable StringMap<FolderIdentity> checked_folders_;
  mutable StringSet tidied_folders_;
  mutable std::mutex written_lock_;
  std::vector<std::string> written_;
  std::atomic<std::uint64_t> files_written_{0};
  std::atomic<std::uint64_t> files_unchanged_{0};
  std::atomic<std::uint64_t> bytes_written_{0};
};

}  // namespace skav::site
