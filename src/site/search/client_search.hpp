// The client-side search index of the static site, search-index.json: per
// page a term-frequency table over its prose and its heading sections,
// plus document frequencies and the average document length, which the
// theme's script ranks with BM25 (k1 1.2, b 0.75) in the browser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/function_ref.hpp"
#include "engine/vault_index.hpp"
#include "site/output.hpp"
#include "site/same_bytes.hpp"

namespace skav::site {

// The name of the file at the site root.
inline constexpr std::string_view kSearchIndexFile = "search-index.json";

// One heading section of a page: its heading text (empty before the first
// heading), the heading's 1-based line (1 before the first heading) and
// its text lines trimmed and joined with single blanks.
struct SearchSection {
  std::string heading;
  std::uint64_t line = 1;
  std::string text;
  friend bool operator==(const SearchSection&, const SearchSection&) = default;
};

// The sections of a page text, outside frontmatter, fenced code, whole-line
// HTML comments and blank lines.
std::vector<SearchSection> search_sections(std::string_view text);

// The terms of a piece of prose, as `skav search` analyses text: runs of
// letters and digits, text written without spaces (CJK, Thai) cut into
// words, fully lower-cased; no stemming, no stop words. `fn` is called once
// per token, in order.
void for_each_search_token(std::string_view prose, FunctionRef<void(std::string_view)> fn);

// The compact JSON text of the index for every file of `index`, in index
// order. Page files are read from `vault_root`; one that cannot be read
// counts as an empty page. Fails only when the text cannot be written.
// `text_of` gives a file's text by index position when the caller has read
// it already (nullptr: the file is read).
using TextOf = std::function<const std::string*(std::size_t file)>;
Result<std::string> search_index_json(const engine::VaultIndex& index, std::string_view vault_root,
                                      const TextOf& text_of = {});

// Where each document of a written index sits in its text, with the key of
// what it was made from, so that the next build copies the documents of
// unchanged pages instead of making them again.
struct SearchIndexLayout {
  struct Doc {
    std::string key;
    std::uint64_t offset = 0, length = 0;  // of the document's object
    std::uint64_t dl = 0;
  };
  std::uint64_t df_offset = 0, df_length = 0;  // of the "df" object
  std::vector<Doc> docs;                       // in index order
};

struct SearchIndexReuse {
  // Identifies the text of a file by index position; empty: nothing is
  // reused and no layout is made.
  std::function<std::string_view(std::size_t file)> digest_of{};
  // Changes every key (a new program may tokenise differently).
  std::string salt{};
  // The text the previous build wrote and its layout; documents whose keys
  // it holds are copied from it. A text that does not match its layout is
  // not used.
  std::string_view previous_text{};
  const SearchIndexLayout* previous{};
  // Filled with the layout of the text returned.
  SearchIndexLayout* layout{};
  // How many documents were copied.
  std::uint64_t reused = 0;
  // Where the text returned holds the previous text's bytes, in order,
  // documents copied one after the other joined into one run.
  std::vector<SameBytes> copied{};
};

// The same text as search_index_json, made with `reuse`.
Result<std::string> search_index_json(const engine::VaultIndex& index, std::string_view vault_root,
                                      const TextOf& text_of, SearchIndexReuse& reuse);

// Writes search-index.json into `out`, never holding its whole text.
Status write_search_index_file(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                               const TextOf& text_of = {}, SearchIndexReuse* reuse = nullptr);
// Writes search-index.json into `out` and returns its text.
Result<std::string> write_search_index(const engine::VaultIndex& index, std::string_view vault_root, OutputDir& out,
                                       const TextOf& text_of = {});

}  // namespace skav::site
