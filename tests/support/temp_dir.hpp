// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends, even where a test took away the
// permissions of a folder inside it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace skav::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skav-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    namespace stdfs = std::filesystem;
    if (path_.empty()) return;
    std::error_code ec;
    stdfs::permissions(path_, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    for (auto it = stdfs::recursive_directory_iterator(path_, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ec);
      }
    }
    stdfs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  std::string operator/(const std::string& rel) const { return file(rel); }

  // Writes `text` to `rel`, creating its folders; the full path.
  std::string write(const std::string& rel, const std::string& text, unsigned mode = 0644) const {
    const std::string p = file(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  // The same, executable.
  std::string script(const std::string& rel, const std::string& text) const { return write(rel, text, 0755); }
  std::string read(const std::string& rel) const {
    std::ifstream in(file(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  unsigned mode(const std::string& rel) const {
    struct stat st {};
    ::stat(file(rel).c_str(), &st);
    return st.st_mode & 07777;
  }

 private:
  std::string path_;
};

}  // namespace skav::testing
