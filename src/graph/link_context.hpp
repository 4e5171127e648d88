// The snippet of page text around a link, as `links --context` and the
// web's link lists show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "scanner/page_reader.hpp"

namespace skav::graph {

// The snippet around the first wikilink of line `line` (1-based; 0 is the
// first line) of a page text: `width` bytes either side of "[[...]]",
// widened to whole characters; nothing when the line or the link is
// missing.
std::optional<std::string> link_context_line(std::string_view text, std::uint32_t line, std::uint64_t width);

// link_context_line over the page files, each file read once; a file that
// cannot be read gives no snippet. One per run and thread: it keeps the
// texts it read.
class LinkContexts {
 public:
  // The files on disk under a vault root.
  LinkContexts(std::string root, std::uint64_t width) : read_(scanner::disk_pages(std::move(root))), width_(width) {}
  LinkContexts(scanner::PageReader read, std::uint64_t width) : read_(std::move(read)), width_(width) {}
  // The snippet for a link on `line` of the file at `path` (relative).
  std::optional<std::string> at(const std::string& path, std::uint32_t line);

 private:
  scanner::PageReader read_;
  std::uint64_t width_;
  std::unordered_map<std::string, std::optional<std::string>> texts_;
};

}  // namespace skav::graph
