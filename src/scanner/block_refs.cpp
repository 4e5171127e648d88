/*
 * Finds blocks by content hash or by block id, and reports the source references of explicit
 * groundings that lead nowhere. index_leaves_by_hash is built once over the files and passed to
 * the lookups, so it must be rebuilt when their leaves change. check_grounding_refs sorts each
 * reference by its form: links go through the page entries and resolve_block_ref, "^id" is sought
 * on the page itself, and hex prefixes go through lookup_hash_prefix.
 */
#include "scanner/block_refs.hpp"

#include <algorithm>

#include <fmt/format.h>
#include "base/ascii.hpp"

namespace skav::scanner {

namespace {

// Shorter hex strings are not taken as hashes by the check, though lookup_hash_prefix itself
// accepts them.
bool is_hex_reference(std::string_view r) {
  if (r.size() < 8) return false;
  return std::all_of(r.begin(), r.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Four characters are the least that hold both bracket pairs, so the caller may take size() - 4
// without wrapping round; "[[]]" passes with an empty inside.
bool is_link_form(std::string_view r) { return r.size() >= 4 && r.starts_with("[[") && r.ends_with("]]"); }

types::Diagnostic error_at(const types::ParsedFile& f, std::uint32_t line, std::string message) {
  types::Diagnostic d;
  d.level = types::DiagnosticLevel::Error;
  d.message = std::move(message);
  d.file = f.path;
  d.line = line;
  d.column = 0;
  return d;
}

}  // namespace

// Runs of separators count as one, and leading or trailing ones are ignored: "a//b/" equals "a\b",
// and "/a" equals "a". Letter case matters, and "." or ".." are compared as plain names.
bool same_path(std::string_view a, std::string_view b) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  auto next = [&](std::string_view& s) {
    while (!s.empty() && sep(s.front())) s.remove_prefix(1);
    std::size_t n = 0;
    while (n < s.size() && !sep(s[n])) ++n;
    std::string_view part = s.substr(0, n);
    s.remove_prefix(n);
    return part;
  };
  for (;;) {
    std::string_view pa = next(a), pb = next(b);
    if (pa != pb) return false;
    // next() skips separators first, so an empty part means the path is used up; as both parts are
    // equal here, both paths ended together.
    if (pa.empty()) return true;
  }
}

// Identical blocks share one key, so a key with several locations is one hash, not an ambiguity.
// Each location holds its own copy of the leaf and does not depend on `files` afterwards.
HashIndex index_leaves_by_hash(const std::vector<types::ParsedFile>& files) {
  HashIndex index;
  for (const types::ParsedFile& f : files) {
    for (std::size_t i = 0; i < f.merkle_leaves.size(); ++i) {
      const types::MerkleLeaf& leaf = f.merkle_leaves[i];
      index[leaf.hash.to_hex()].push_back(BlockLocation{f.path, i, leaf});
    }
  }
  return index;
}

// Reads through the whole index, as a hash map cannot search by prefix; the cost grows with the
// number of distinct hashes. An empty prefix matches each of them.
HashLookup lookup_hash_prefix(std::string_view prefix, const HashIndex& index) {
  std::string lower(prefix);
  for (char& c : lower) c = ascii_lower_char(c);
  std::vector<HashIndex::const_iterator> hits;
  for (auto it = index.begin(); it != index.end(); ++it) {
    if (std::string_view(it->first).starts_with(lower)) hits.push_back(it);
  }
  if (hits.empty()) return lookup::NotFound{};
  if (hits.size() == 1) return lookup::Found{hits[0]->first, hits[0]->second};
  lookup::Ambiguous a;
  a.prefix = std::string(prefix);
  for (auto it : hits) a.hashes.push_back(it->first);
  // The map's iteration order is unspecified; sorting gives the same list of hashes on each run.
  std::sort(a.hashes.begin(), a.hashes.end());
  return a;
}

// Works in two steps, from the name to an entry and from the entry's path to the parsed file. An
// entry with no parsed file also yields PageNotFound. If two leaves carry the same id, the first
// in document order wins.
BlockRefResolution resolve_block_ref(const std::vector<types::ParsedFile>& files, const std::vector<PageEntry>& entries,
                                     std::string_view page, std::string_view block_id) {
  // The file the text names: of a name several files share, the one its
  // path names ("b/Note^id"), not the first of that name.
  const std::optional<std::size_t> entry = resolve_page_entry(page, entries);
  if (!entry) return block_ref::PageNotFound{std::string(page)};
  const std::string& path = entries[*entry].path;
  auto file =
      std::find_if(files.begin(), files.end(), [&](const types::ParsedFile& f) { return same_path(f.path, path); });
  if (file == files.end()) return block_ref::PageNotFound{std::string(page)};
  for (const types::MerkleLeaf& leaf : file->merkle_leaves) {
    if (leaf.block_id && *leaf.block_id == block_id) return block_ref::Found{leaf.hash};
  }
  return block_ref::BlockNotFound{std::string(block_id), file->path};
}

bool any_grounding_source(const std::vector<types::ParsedFile>& files) {
  for (const auto& f : files) {
    if (!f.file_merkle) continue;
    for (const auto& leaf : f.file_merkle->tvl_leaves)
      for (const auto& g : leaf.explicit_groundings)
        if (!g.source_refs.empty()) return true;
  }
  return false;
}

// Errors come in the order of files, leaves, groundings and references, and carry the start line
// of the rule leaf, not a line of the reference itself. A reference of none of the known forms,
// such as a hex string of seven digits, is passed over without an error.
std::vector<types::Diagnostic> check_grounding_refs(const std::vector<types::ParsedFile>& files,
                                                    const std::vector<PageEntry>& entries, const HashIndex& index) {
  std::vector<types::Diagnostic> out;
  for (const types::ParsedFile& f : files) {
    if (!f.file_merkle) continue;
    for (const types::TvlLeafCached& leaf : f.file_merkle->tvl_leaves) {
      for (const types::ExplicitGrounding& g : leaf.explicit_groundings) {
        for (const std::string& r : g.source_refs) {
          std::string_view ref = r;
          if (is_link_form(ref)) {
            // For "[[Note^b1]]" the inside is "Note^b1" with the caret at 4, giving page "Note"
            // and id "b1". The split is at the first caret, so a later one belongs to the id.
            std::string_view inner = ref.substr(2, ref.size() - 4);
            std::size_t caret = inner.find('^');
            if (caret != std::string_view::npos) {
              std::string_view page = inner.substr(0, caret);
              auto res = resolve_block_ref(files, entries, page, inner.substr(caret + 1));
              if (std::holds_alternative<block_ref::PageNotFound>(res)) {
                out.push_back(error_at(f, leaf.start_line, fmt::format("page {} not found", page)));
              } else if (std::holds_alternative<block_ref::BlockNotFound>(res)) {
                out.push_back(error_at(f, leaf.start_line, fmt::format("block-id not found in {}", page)));
              }
            } else if (!resolve_page_path(inner, entries)) {
              // With no caret the link names a whole page, and it is enough that the page
              // resolves.
              out.push_back(error_at(f, leaf.start_line, fmt::format("page {} not found", inner)));
            }
          } else if (ref.starts_with("^")) {
            std::string_view id = ref.substr(1);
            bool found = std::any_of(f.merkle_leaves.begin(), f.merkle_leaves.end(),
                                     [&](const types::MerkleLeaf& l) { return l.block_id && *l.block_id == id; });
            if (!found) {
              out.push_back(error_at(f, leaf.start_line,
                                     fmt::format("source references ^{} which does not exist in this file", id)));
            }
          } else if (is_hex_reference(ref)) {
            // A prefix that matches one hash is accepted, however many places hold that block.
            HashLookup res = lookup_hash_prefix(ref, index);
            if (std::holds_alternative<lookup::NotFound>(res)) {
              out.push_back(error_at(
                  f, leaf.start_line,
                  fmt::format("content hash {} not found \u2014 source content may have been modified or removed",
                              ref)));
            } else if (std::holds_alternative<lookup::Ambiguous>(res)) {
              out.push_back(error_at(f, leaf.start_line,
                                     fmt::format("ambiguous hash prefix {} \u2014 use a longer prefix", ref)));
            }
          }
        }
      }
    }
  }
  return out;
}

}  // namespace skav::scanner
