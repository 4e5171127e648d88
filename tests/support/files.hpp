// Writing and reading a test's files by full path.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace skav::testing {

// Writes `text` at `path`, making its folders.
inline void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The bytes at `path`; empty when it cannot be read.
inline std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace skav::testing
