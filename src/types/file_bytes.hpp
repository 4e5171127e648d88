// Whole files (or byte ranges of them) read into memory that is released
// with the object, for the cache readers. Large reads go into an anonymous
// mapping on huge pages: faulting tens of MB of fresh heap in page by page
// costs more than the copy itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skav::types {

class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  FileBytes(FileBytes&& o) noexcept { swap(o); }
  FileBytes& operator=(FileBytes&& o) noexcept {
    FileBytes tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~FileBytes();

  // The whole regular file; false on any failure (the caller then reads
  // the file the plain way, which reports it). A large read goes into the
  // memory of the last one when it fits.
  bool read(const std::string& path);
  // Exactly `size` bytes from `offset` of an open file; false when the
  // file holds fewer or the read fails.
  bool read_at(int fd, std::uint64_t offset, std::size_t size);

  std::string_view text() const {
    return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(small_);
  }

 private:
  void swap(FileBytes& o) noexcept;
  // Room for `room` bytes; false when memory cannot be had.
  char* room_for(std::size_t room);

  void* map_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::string small_;
};

}  // namespace skav::types
