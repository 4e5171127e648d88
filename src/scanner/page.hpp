// Page parsing: one Markdown or Fountain page text to its ParsedFile, and
// the pieces of page analysis other parts reuse: prose ranges, wikilinks,
// wikilink findings, line starts, rule blocks and Merkle leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "markdown/events.hpp"
#include "types/page.hpp"

namespace skav::scanner {

// [start, end) byte offsets into a page text.
using ByteRange = std::pair<std::size_t, std::size_t>;

// The page's record. Never fails; rule blocks pass the page sanitiser, which
// may warn on the log (base/log.hpp).
types::ParsedFile parse_page(std::string_view path, std::string_view text, std::string_view page_name);
// The same, handing out the page's prose ranges (those prose_ranges gives)
// from the one parse, for a caller that indexes the prose next.
types::ParsedFile parse_page_with_prose(std::string_view path, std::string_view text, std::string_view page_name,
                                        std::vector<ByteRange>* prose);

// The byte ranges that are prose: not code, not the metadata block, not an
// HTML comment. Increasing, never overlapping, never empty.
std::vector<ByteRange> prose_ranges(std::string_view text);
// The same where it holds the given offsets (ascending): only the parts
// of a long text around them are parsed, and the ranges given lie there.
std::vector<ByteRange> prose_ranges_at(std::string_view text, std::span<const std::size_t> offsets);
// The byte ranges of the page's tables, in order: where a link writes its
// alias bar escaped ("[[Page\|alias]]"), as the record's links read it.
std::vector<ByteRange> table_ranges(std::string_view text);

// One match of the wikilink pattern (!?)\[\[([^\[\]]+)\]\]: the whole
// match, whether a "!" opens it, and the bracket text.
struct WikilinkMatch {
  std::size_t start = 0, end = 0;
  bool embed = false;
  std::string_view inner;
};
// The leftmost match at or after `from`; a "!" counts only after `from`.
std::optional<WikilinkMatch> next_wikilink(std::string_view text, std::size_t from);

// Every wikilink of the text, prose or not, in text order.
std::vector<types::WikiLink> extract_wikilinks(std::string_view text);

// Empty, nested and unclosed wikilinks, line by line outside fences.
std::vector<types::Diagnostic> wikilink_diagnostics(std::string_view path, std::string_view text);

// 0, then the offset after every line feed.
std::vector<std::size_t> line_start_offsets(std::string_view text);

// The fenced rule blocks ("tvl" or "torvane" info word) at any depth, in
// text order, except those starting inside an HTML comment.
std::vector<types::TvlBlock> extract_tvl_blocks(std::string_view path, std::string_view text,
                                                std::string_view page_name);

// The page's top-level blocks as leaves. `events` come from one parse with
// tables, strikethrough and metadata blocks.
std::vector<types::MerkleLeaf> build_merkle_leaves(std::string_view text, std::span<const markdown::Event> events);
// The same with the text's line starts (line_start_offsets) at hand.
std::vector<types::MerkleLeaf> build_merkle_leaves(std::string_view text, std::span<const markdown::Event> events,
                                                   const std::vector<std::size_t>& line_starts);

// The parser options of the leaf parse and of the prose and rule-block parse.
markdown::Options leaf_parse_options();
markdown::Options structure_parse_options();

// The same analyses over events the caller already has (from a parse with
// structure_parse_options, or a leaf parse that made no table).
std::vector<ByteRange> prose_ranges_of(std::string_view text, std::span<const markdown::Event> events);
std::vector<types::TvlBlock> tvl_blocks_of(std::string_view path, std::string_view text, std::string_view page_name,
                                           std::span<const markdown::Event> events);
std::vector<types::TvlBlock> tvl_blocks_of(std::string_view path, std::string_view text, std::string_view page_name,
                                           std::span<const markdown::Event> events,
                                           const std::vector<std::size_t>& line_starts);

// The ranges of "<!--" ... "-->" comments of the raw text; an unclosed one
// runs to the end.
std::vector<ByteRange> html_comment_ranges(std::string_view text);

// 1-based line of an offset over line starts.
std::uint32_t line_of_offset(const std::vector<std::size_t>& starts, std::size_t offset);

}  // namespace skav::scanner
