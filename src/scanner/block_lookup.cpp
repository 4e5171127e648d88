/*
 * Answers where the block named by a hash prefix lives and what it looks like. find_block indexes
 * the leaves of the files anew on each call, looks the prefix up and turns the three outcomes into
 * the found types. Page texts are read only once a single hash has matched, through a PageTexts
 * that lives for that call, so several places on one page share one read and one table of line
 * starts.
 */
#include "scanner/block_lookup.hpp"

#include <type_traits>

#include "base/text/text.hpp"
#include "scanner/page.hpp"

namespace skav::scanner {

// The last branch takes whatever alternative is not tested before it, so a new kind of leaf would
// be named "html" without a compile error until it gets its own branch.
std::string leaf_type_name(const types::LeafType& type) {
  namespace l = types::leaf;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, l::Heading>) return "heading-" + std::to_string(v.level);
        else if constexpr (std::is_same_v<T, l::Paragraph>) return "paragraph";
        else if constexpr (std::is_same_v<T, l::CodeBlock>) return "code";
        else if constexpr (std::is_same_v<T, l::TvlBlock>) return "tvl";
        else if constexpr (std::is_same_v<T, l::List>) return "list";
        else if constexpr (std::is_same_v<T, l::BlockQuote>) return "blockquote";
        else if constexpr (std::is_same_v<T, l::Table>) return "table";
        else if constexpr (std::is_same_v<T, l::Frontmatter>) return "frontmatter";
        else if constexpr (std::is_same_v<T, l::ThematicBreak>) return "thematic-break";
        else return "html";
      },
      type.variant());
}

namespace {

std::string excerpt_of(std::string_view text, const std::vector<std::size_t>& starts, std::uint32_t start_line,
                       std::uint32_t end_line) {
  // An end before the start, an empty text or a start past the last line gives an empty excerpt,
  // so starts[first - 1] stays in range.
  const std::uint32_t first = start_line == 0 ? 1 : start_line;
  if (end_line < first || text.empty() || first > starts.size()) return {};
  // From the start of line `first` to the end of `end_line` (or of the text).
  const std::size_t pos = starts[first - 1];
  const std::size_t end = end_line < starts.size() ? starts[end_line] - 1 : text.size();
  const std::string_view range = text.substr(pos, end - pos);

  std::string out;
  bool pending_space = false;
  std::size_t chars = 0;
  for (char32_t c : text::code_points(range)) {
    const bool space = c < 0x80 ? (c == ' ' || (c >= 0x09 && c <= 0x0d)) : text::is_white_space(c);
    if (space) {
      // A blank is held back until another character follows, so leading and trailing white space
      // is dropped.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      // The limit counts code points, not bytes, so a cut never splits a UTF-8 sequence.
      if (chars == 200) break;
      out.push_back(' ');
      ++chars;
      pending_space = false;
    }
    if (chars == 200) break;
    text::append_utf8(out, c);
    ++chars;
  }
  return out;
}

}  // namespace

// line_starts is computed from the member, as `t` is already moved from; this needs `text`
// declared before it in the class.
PageText::PageText(std::string t) : text(std::move(t)), line_starts(line_start_offsets(text)) {}

std::string block_excerpt(const PageText& page, std::uint32_t start_line, std::uint32_t end_line) {
  return excerpt_of(page.text, page.line_starts, start_line, end_line);
}

std::string block_excerpt(std::string_view text, std::uint32_t start_line, std::uint32_t end_line) {
  return excerpt_of(text, line_start_offsets(text), start_line, end_line);
}

const PageText& PageTexts::get(const std::string& path) {
  auto it = texts_.find(path);
  if (it == texts_.end()) {
    // A failed read is stored as an empty page too, so it is not tried again. The reference
    // returned survives later calls, since an unordered_map does not move its elements when it
    // grows.
    auto text = read_(path);
    it = texts_.emplace(path, PageText(text ? std::move(*text) : std::string())).first;
  }
  return it->second;
}

BlockSearch find_block(std::string_view prefix, const std::vector<types::ParsedFile>& files, const std::string& root) {
  return find_block(prefix, files, disk_pages(root));
}

BlockSearch find_block(std::string_view prefix, const std::vector<types::ParsedFile>& files, PageReader read) {
  const HashIndex index = index_leaves_by_hash(files);
  const HashLookup lookup = lookup_hash_prefix(prefix, index);
  if (std::holds_alternative<lookup::NotFound>(lookup)) return found::Nothing{};

  if (const auto* amb = std::get_if<lookup::Ambiguous>(&lookup)) {
    found::Several several;
    for (const auto& key : amb->hashes) {
      const auto it = index.find(key);
      if (it == index.end() || it->second.empty()) continue;
      const auto& loc = it->second.front();
      several.candidates.push_back({key, loc.file, loc.leaf.start_line, loc.leaf.end_line});
    }
    return several;
  }

  const auto& hit = std::get<lookup::Found>(lookup);
  PageTexts texts(std::move(read));
  found::Block block{hit.hash, {}};
  for (const BlockLocation& loc : hit.locations) {
    std::string page = loc.file;
    for (const auto& f : files)
      if (same_path(f.path, loc.file)) {
        page = f.page_name;
        break;
      }
    block.places.push_back({loc.file, std::move(page), loc.leaf.start_line, loc.leaf.end_line,
                            leaf_type_name(loc.leaf.node_type),
                            block_excerpt(texts.get(loc.file), loc.leaf.start_line, loc.leaf.end_line)});
  }
  return block;
}

}  // namespace skav::scanner
