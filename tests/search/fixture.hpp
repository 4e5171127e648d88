// A small vault in a temporary directory, with the records a scan would
// give and a stand-in for the scanner's prose rule: fenced code blocks
// (``` lines) and inline `code` spans are not prose.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base_layers/temp_dir.hpp"
#include "search/search.hpp"
#include "search_index/index.hpp"
#include "types/page.hpp"

namespace skav::search_test {

using search_index::ByteRange;

inline std::vector<ByteRange> fake_prose(std::string_view text) {
  std::vector<ByteRange> excluded;
  std::size_t pos = 0;
  bool in_fence = false;
  std::size_t fence_start = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(pos, next - pos);
    if (line.rfind("```", 0) == 0) {
      if (!in_fence) {
        in_fence = true;
        fence_start = pos;
      } else {
        in_fence = false;
        excluded.push_back({fence_start, next});
      }
    } else if (!in_fence) {
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '`') continue;
        const std::size_t close = line.find('`', i + 1);
        if (close == std::string_view::npos) break;
        excluded.push_back({pos + i, pos + close + 1});
        i = close;
      }
    }
    pos = next;
  }
  if (in_fence) excluded.push_back({fence_start, text.size()});
  std::vector<ByteRange> prose;
  std::size_t cursor = 0;
  for (const auto& [s, e] : excluded) {
    if (cursor < s) prose.push_back({cursor, s});
    cursor = std::max(cursor, e);
  }
  if (cursor < text.size()) prose.push_back({cursor, text.size()});
  return prose;
}

// A prose function that holds every caller until release(): a writer kept
// busy while a test starts another one.
struct HeldProse {
  std::atomic<bool> holding{false}, released{false};
  std::vector<ByteRange> operator()(std::string_view text) {
    holding = true;
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return fake_prose(text);
  }
  void wait_until_held() const {
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void release() { released = true; }
};

class Vault {
 public:
  const std::string& root() const { return dir_.path(); }

  void write(const std::string& rel, std::string_view text) {
    const std::filesystem::path p = std::filesystem::path(root()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void remove(const std::string& rel) { std::filesystem::remove(std::filesystem::path(root()) / rel); }

  // One record per .md file, in path order, named after the file stem.
  std::vector<types::ParsedFile> records() const {
    std::vector<types::ParsedFile> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      const std::string rel = std::filesystem::relative(e.path(), root()).string();
      if (rel.rfind(".skav", 0) == 0 || !e.is_regular_file() || e.path().extension() != ".md") continue;
      types::ParsedFile f;
      f.path = rel;
      f.page_name = e.path().stem().string();
      // The file's time, as a scan records it: what tells the index that a
      // page changed.
      f.mtime =
          std::chrono::time_point_cast<types::FileTime::duration>(std::chrono::file_clock::to_sys(e.last_write_time()));
      out.push_back(std::move(f));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
  }

  Result<search_index::SearchIndex> rebuild() const { return search_index::rebuild(root(), records(), fake_prose); }

  search::VaultAccess access(std::vector<std::string>* notices = nullptr) const {
    search::VaultAccess a;
    a.scan = [this]() -> Result<std::vector<types::ParsedFile>> { return records(); };
    a.prose_ranges = fake_prose;
    a.notice = [notices](std::string_view line) {
      if (notices) notices->emplace_back(line);
    };
    return a;
  }

 private:
  TempDir dir_;
};

}  // namespace skav::search_test
