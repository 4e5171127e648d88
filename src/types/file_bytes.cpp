#include "types/file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/parallel.hpp"

namespace skav::types {

namespace {

constexpr std::size_t kHuge = std::size_t{1} << 21;

// Reads from `offset` until `room` is full or the file ends.
bool read_into(int fd, std::uint64_t offset, char* buf, std::size_t room, std::size_t& got) {
  return fs::read_full_at(fd, offset, buf, room, got) == 0;
}

}  // namespace

FileBytes::~FileBytes() {
  if (map_) ::munmap(map_, capacity_);
}

void FileBytes::swap(FileBytes& o) noexcept {
  std::swap(map_, o.map_);
  std::swap(capacity_, o.capacity_);
  std::swap(size_, o.size_);
  small_.swap(o.small_);
}

char* FileBytes::room_for(std::size_t room) {
  // A mapping that has the room is read into again: its pages are faulted
  // in already, and fresh ones cost more than the copy.
  if (map_ && room >= kHuge && room <= capacity_) {
    size_ = 0;
    return static_cast<char*>(map_);
  }
  if (map_) {
    ::munmap(map_, capacity_);
    map_ = nullptr;
    capacity_ = 0;
  }
  size_ = 0;
  if (room < kHuge) {
    try {
      small_.resize(room);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return small_.data();
  }
  small_.clear();
  capacity_ = (room + kHuge - 1) & ~(kHuge - 1);
  void* m = ::mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    capacity_ = 0;
    return nullptr;
  }
  map_ = m;
  prefer_huge_pages(map_, capacity_);
  return static_cast<char*>(map_);
}

bool FileBytes::read(const std::string& path) {
  auto opened = fs::open_state_file(path);
  if (!opened || !*opened) return false;
  const int fd = (*opened)->get();
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // Room for one byte more than the file holds: reaching the end of the
    // file before the room is full shows that nothing was cut off.
    const std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
    char* buf = room_for(room);
    std::size_t got = 0;
    ok = buf && read_into(fd, 0, buf, room, got) && got < room;
    if (ok) {
      size_ = got;
      if (!map_) small_.resize(got);
    }
  }
  return ok;
}

bool FileBytes::read_at(int fd, std::uint64_t offset, std::size_t size) {
  char* buf = room_for(size);
  std::size_t got = 0;
  if (!buf || !read_into(fd, offset, buf, size, got) || got != size) return false;
  size_ = got;
  return true;
}

}  // namespace skav::types
