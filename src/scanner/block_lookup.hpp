// What `blocks` reports of Merkle blocks, for any front: the name of a
// leaf's kind, a short excerpt of its text, and where the block a hash
// prefix names lives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "scanner/block_refs.hpp"
#include "scanner/page_reader.hpp"
#include "types/page.hpp"

namespace skav::scanner {

// "heading-<level>", "paragraph", "code", "tvl", "list", "blockquote",
// "table", "frontmatter", "thematic-break" or "html".
std::string leaf_type_name(const types::LeafType& type);

// A page text with its line starts (line_start_offsets), so that the
// excerpts of all the blocks of a page cost one pass over it.
struct PageText {
  std::string text;
  std::vector<std::size_t> line_starts;
  explicit PageText(std::string t);
};

// Lines start..end (1-based; 0 is the first line) of a page text with
// white-space runs as one blank, trimmed, at most 200 characters. Costs
// the length of those lines, not of the text before them.
std::string block_excerpt(const PageText& page, std::uint32_t start_line, std::uint32_t end_line);
// The same for a one-off excerpt of a bare text.
std::string block_excerpt(std::string_view text, std::uint32_t start_line, std::uint32_t end_line);

// Page files, each read once; an unreadable file reads as empty. One per
// run and thread.
class PageTexts {
 public:
  // The files on disk under a vault root.
  explicit PageTexts(std::string root) : read_(disk_pages(std::move(root))) {}
  explicit PageTexts(PageReader read) : read_(std::move(read)) {}
  const PageText& get(const std::string& path);

 private:
  PageReader read_;
  std::unordered_map<std::string, PageText> texts_;
};

// One place that holds a block: the page's path and name (the path when no
// record has it), the leaf's lines, kind and excerpt.
struct BlockPlace {
  std::string file;
  std::string page;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::string type;
  std::string text;
  friend bool operator==(const BlockPlace&, const BlockPlace&) = default;
};

// A hash that an ambiguous prefix matches, at the first place holding it.
struct BlockCandidate {
  std::string hash;
  std::string file;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  friend bool operator==(const BlockCandidate&, const BlockCandidate&) = default;
};

namespace found {
struct Block {
  std::string hash;
  std::vector<BlockPlace> places;  // identical content, in index order
};
struct Nothing {};
struct Several {
  std::vector<BlockCandidate> candidates;  // hashes in byte order
};
}  // namespace found
using BlockSearch = std::variant<found::Block, found::Nothing, found::Several>;

// The block whose leaf hash starts with `prefix` (letter case aside),
// among the leaves of `files`, with excerpts read through `read`.
BlockSearch find_block(std::string_view prefix, const std::vector<types::ParsedFile>& files, PageReader read);
// The same with excerpts from the files on disk under `root`.
BlockSearch find_block(std::string_view prefix, const std::vector<types::ParsedFile>& files, const std::string& root);

}  // namespace skav::scanner
