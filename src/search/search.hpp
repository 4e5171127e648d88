// The search core, one road for every front: candidate pages from the
// full-text index, then every occurrence of the query's items in a
// candidate's prose, merged into one hit per line with line, column,
// snippet and heading; hits ranked by page score, counted and cut to the
// limit.
//
// The index decides which pages are candidates (its own analysis and query
// syntax); the line scan looks for each word of the query as a literal
// substring (so a word also matches inside longer words of a candidate
// page), for each quoted phrase as its words in order by the index's
// analysis, and for a page_name clause at the start of the named page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/glob/glob.hpp"
#include "base/log.hpp"
#include "scanner/walk.hpp"
#include "search_index/index.hpp"
#include "types/page.hpp"
#include "types/results.hpp"

namespace skav::search {

using search_index::ByteRange;

// Printed to standard error when a search has to build the missing index.
inline constexpr std::string_view kBuildingNotice =
    "Building search index (run `skav index` to avoid this delay on future queries)";
inline constexpr std::string_view kEmptyQuery = "Empty search query";
// The most candidate pages one search reads.
inline constexpr std::size_t kCandidateLimit = 10000;

// How a hit's snippet and heading are written: as the page has them, or
// as the reader sees the line (search_index::plain_snippet).
enum class SnippetForm : std::uint8_t { AsWritten, Plain };

struct SearchOptions {
  std::string query;                // as typed; not trimmed
  std::size_t context = 40;         // bytes on each side of a match; 0: no snippet
  std::size_t limit = 50;           // most hits returned
  std::optional<std::string> path;  // glob the page path must match
  bool case_sensitive = false;
  // Only the pages of these names are candidates (a link neighbourhood);
  // the cut to `limit` and `total_matches` come after it.
  std::optional<std::unordered_set<std::string>> pages;
  SnippetForm snippets = SnippetForm::AsWritten;
  // Pages the asker may not read: found, but neither hits nor counted.
  std::function<bool(std::string_view page_name)> hidden{};
  // Files left out of the collection itself (search_index::UnseenPaths).
  search_index::UnseenPaths unseen{};
  // Each page gives only its first hit to `results`, so that `limit`
  // counts pages; `total_matches` still counts every hit.
  bool first_hit_per_page = false;
};

// What the search needs from the rest of the vault layer.
struct VaultAccess {
  // Scans the vault (with the command's scan options) when the index is
  // missing and has to be built.
  std::function<Result<std::vector<types::ParsedFile>>()> scan;
  // The prose ranges of a page text; without it the whole text is prose.
  // Called from several threads at once.
  search_index::ProseRangesFn prose_ranges;
  // Receives the building notice; without it the line goes to the scope's
  // or the process's log.
  LogSink notice;
};

struct HeadingEntry {
  std::string text;
  std::size_t offset = 0;  // start of the heading's line
  std::uint8_t level = 0;  // 1 to 6
  friend bool operator==(const HeadingEntry&, const HeadingEntry&) = default;
};

struct LineColumn {
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based, in bytes
  friend bool operator==(const LineColumn&, const LineColumn&) = default;
};

// The search over the vault's own scan and prose rule; a missing index is
// built from a walk with `scan`.
Result<types::SearchResponse> search_vault(std::string_view vault_root, const SearchOptions& options,
                                           const scanner::ScanOptions& scan);
// The same with the vault layer given (tests, callers with their own scan).
Result<types::SearchResponse> search_vault(std::string_view vault_root, const SearchOptions& options,
                                           const VaultAccess& vault);

// The search over an index already open (a server's): what search_vault
// does once it has its index.
Result<types::SearchResponse> search_open_index(const search_index::SearchIndex& index, std::string_view vault_root,
                                                const SearchOptions& options,
                                                const search_index::ProseRangesFn& prose_ranges);

// The ATX headings ("#" to "######", then a space or tab) whose line starts
// in prose, in text order.
std::vector<HeadingEntry> extract_headings(std::string_view text, const std::vector<ByteRange>& prose);

// The last heading at or before `offset`, or null before the first one.
const HeadingEntry* heading_for_offset(const std::vector<HeadingEntry>& headings, std::size_t offset);

LineColumn line_and_column(const std::vector<std::size_t>& line_starts, std::size_t offset);

// Up to `context` bytes on each side of the match, within its line, widened
// to whole characters; nothing when `context` is 0.
std::optional<std::string> context_snippet(std::string_view text, std::size_t offset, std::size_t match_length,
                                           std::size_t context);

// "Invalid path glob: <the glob compiler's description>".
Error invalid_glob_error(const glob::GlobError& error);

// Records the neighbourhood a search was restricted to (`--near`).
void mark_neighbourhood(types::SearchResponse& response, std::string near, std::uint64_t depth, std::uint64_t size);

inline constexpr std::string_view kDamagedIndexHint =
    "The search index is damaged or unreadable; run `skav index` to rebuild it.";

// The error a front shows for a failed search: the message with its causes
// on one line (so a refused query says why), of the Usage kind for a blank
// query, and with the hint to run `skav index` (also at the message's end)
// when the index could not be opened or read.
Error failure_error(const Error& error);

// The command's exit status for a failed search: 2 for a blank query, 1
// otherwise.
int exit_status_for(const Error& error);

// The lines the command prints to standard error when nothing matched.
std::string no_matches_message(std::string_view query);

}  // namespace skav::search
