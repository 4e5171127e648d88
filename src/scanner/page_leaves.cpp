// Rule blocks and Merkle leaves of a page.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "markdown/text.hpp"
#include "merkle/merkle.hpp"
#include "merkle/tvl_hash.hpp"
#include "scanner/page.hpp"

namespace skav::scanner {

using markdown::Event;
using markdown::EventKind;
using markdown::Tag;

// Tables and strikethrough change which events come out, and so the text that is hashed. Turning
// an option on or off here changes the hashes of pages that use that syntax, and without tables no
// Table leaf is made.
markdown::Options leaf_parse_options() {
  markdown::Options o;
  o.tables = true;
  o.strikethrough = true;
  o.metadata_blocks = true;
  return o;
}

markdown::Options structure_parse_options() {
  markdown::Options o;
  o.metadata_blocks = true;
  return o;
}

// Starts with 0 even for empty text, and ascends, as the binary search in line_of_offset needs.
// "a\nb\n" gives 0, 2, 4, the last being the text size because the text ends in a line feed.
std::vector<std::size_t> line_start_offsets(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t p = text.find('\n'); p != std::string_view::npos; p = text.find('\n', p + 1)) {
    starts.push_back(p + 1);
  }
  return starts;
}

std::uint32_t line_of_offset(const std::vector<std::size_t>& starts, std::size_t offset) {
  return static_cast<std::uint32_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin());
}

// The ranges come out ascending and apart, because each search resumes after the last close.
// inside() relies on that order. In "a<!-->b" the open is at 1 and the close at 3, so the range is
// [1, 6).
std::vector<ByteRange> html_comment_ranges(std::string_view text) {
  std::vector<ByteRange> out;
  std::size_t pos = 0;
  while ((pos = text.find("<!--", pos)) != std::string_view::npos) {
    // Searching from the "<!--" itself lets "<!-->" close at once.
    std::size_t close = text.find("-->", pos);
    if (close == std::string_view::npos) {
      out.emplace_back(pos, text.size());
      break;
    }
    out.emplace_back(pos, close + 3);
    pos = close + 3;
  }
  return out;
}

namespace {

// The first word of an info string, split on Unicode white space.
std::string_view info_word(std::string_view info) {
  std::string_view t = markdown::trim_white_space(info);
  std::size_t i = 0;
  while (i < t.size()) {
    text::Decoded d = text::decode_at(t, i);
    // Bytes that don't decode are kept as part of the word, since only a valid white space
    // character ends it.
    if (d.valid && text::is_white_space(d.code_point)) break;
    i += d.length;
  }
  return t.substr(0, i);
}

// The word must match exactly, case included: "tvl strict" is a rule block, "TVL" and "tvlx" are
// not.
bool is_rule_info(std::string_view info) {
  std::string_view w = info_word(info);
  return w == "tvl" || w == "torvane";
}

// The last range starting at or before the offset is the only one that can hold it, which is true
// only while the ranges are sorted and don't overlap. The end is exclusive: 10 is not inside [5,
// 10).
bool inside(const std::vector<ByteRange>& ranges, std::size_t offset) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                             [](std::size_t o, const ByteRange& r) { return o < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return offset >= it->first && offset < it->second;
}

std::uint32_t end_line_of(const std::vector<std::size_t>& starts, std::size_t end) {
  return line_of_offset(starts, end == 0 ? 0 : end - 1);
}

}  // namespace

std::vector<types::TvlBlock> tvl_blocks_of(std::string_view path, std::string_view text, std::string_view page_name,
                                           std::span<const Event> events) {
  if (text.empty()) return {};
  return tvl_blocks_of(path, text, page_name, events, line_start_offsets(text));
}

std::vector<types::TvlBlock> tvl_blocks_of(std::string_view path, std::string_view text, std::string_view page_name,
                                           std::span<const Event> events, const std::vector<std::size_t>& starts) {
  std::vector<types::TvlBlock> out;
  if (text.empty()) return out;
  // Looked for once a rule block is met.
  std::optional<std::vector<ByteRange>> comments;
  // Scans the text for comments at most once per call, on first use.
  auto in_comment = [&](std::size_t offset) {
    if (!comments) comments = html_comment_ranges(text);
    return inside(*comments, offset);
  };
  bool open = false;
  std::string buffer;
  std::size_t block_start = 0;
  for (const Event& e : events) {
    if (e.kind == EventKind::Start && e.tag == Tag::CodeBlock) {
      // The comment test comes last, so a page without rule blocks is never scanned for comments.
      // Other code blocks leave `open` false, and their text events are passed over.
      if (e.fenced && is_rule_info(e.text) && !in_comment(e.start)) {
        open = true;
        buffer.clear();
        block_start = e.start;
      }
    } else if (open && e.kind == EventKind::Text) {
      buffer.append(e.text);
    } else if (open && e.kind == EventKind::End && e.tag == Tag::CodeBlock) {
      types::TvlBlock b;
      b.source_file = std::string(path);
      b.source_page = std::string(page_name);
      b.start_line = line_of_offset(starts, block_start);
      b.end_line = std::max(b.start_line, end_line_of(starts, e.end));
      b.content = std::move(buffer);
      out.push_back(std::move(b));
      // The move leaves the string in an unspecified state, so it is cleared before it is used
      // again.
      buffer.clear();
      open = false;
    }
  }
  return out;
}

std::vector<types::TvlBlock> extract_tvl_blocks(std::string_view path, std::string_view text,
                                                std::string_view page_name) {
  if (text.empty()) return {};
  markdown::Document doc = markdown::parse(text, structure_parse_options());
  return tvl_blocks_of(path, text, page_name, doc.events());
}

namespace {

// The id after the last " ^", when only id bytes follow it. Read from the
// end: the id bytes, then " ^" right before them (neither byte is an id
// byte, so no later " ^" can follow).
std::optional<std::string> block_id_of(std::string_view normalised) {
  const auto id_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  std::size_t from = normalised.size();
  while (from > 0 && id_byte(normalised[from - 1])) --from;
  // "Note ^ab-1" gives "ab-1". A bare "^ab" gives none, because the space before the caret is
  // required, and so does "Note ^", whose id is empty.
  if (from == normalised.size() || from < 2 || normalised[from - 1] != '^' || normalised[from - 2] != ' ')
    return std::nullopt;
  return std::string(normalised.substr(from));
}

// The block being read; one per thread, its buffers kept from block to block.
struct OpenBlock {
  types::LeafType kind;
  std::size_t start = 0;
  // Open starts not yet ended, the block's own included and links and images left out. At 1, the
  // next end that isn't a link's or image's closes the block.
  int depth = 0;
  std::string inline_text, raw_text, norm;
  // Destinations of the links and images still open, innermost last. They are views of event text,
  // so they are cleared when a block opens and must not be read once the events are gone.
  std::vector<std::string_view> links;
};

// No value means the start opens no leaf; the builder then skips it and treats what is inside as
// top level.
std::optional<types::LeafType> leaf_kind_of(const Event& e) {
  switch (e.tag) {
    case Tag::Paragraph: return types::leaf::Paragraph{};
    case Tag::Heading: return types::leaf::Heading{e.level};
    case Tag::BlockQuote: return types::leaf::BlockQuote{};
    case Tag::List: return types::leaf::List{e.ordered};
    case Tag::Table: return types::leaf::Table{};
    case Tag::MetadataBlock: return types::leaf::Frontmatter{};
    case Tag::CodeBlock: {
      if (!e.fenced) return types::leaf::CodeBlock{};
      std::string_view w = info_word(e.text);
      // The same two words as in is_rule_info; the two tests must agree for leaves and extracted
      // rule blocks to match.
      if (w == "tvl" || w == "torvane") return types::leaf::TvlBlock{};
      if (w.empty()) return types::leaf::CodeBlock{};
      // Only the first word is kept, so changing the rest of the info string leaves the leaf's
      // hash as it was.
      return types::leaf::CodeBlock{std::string(w)};
    }
    default: return std::nullopt;
  }
}

bool takes_raw_text(const types::LeafType& k) {
  return std::holds_alternative<types::leaf::CodeBlock>(k.variant()) ||
         std::holds_alternative<types::leaf::TvlBlock>(k.variant()) ||
         std::holds_alternative<types::leaf::Frontmatter>(k.variant());
}

// Turns the gathered text into a leaf, choosing the hash input by kind. Inline kinds hash the
// collapsed text, raw kinds hash their text as it stands, so white space counts in code and front
// matter.
types::MerkleLeaf finish_leaf(OpenBlock& b, std::size_t end, const std::vector<std::size_t>& starts) {
  types::MerkleLeaf leaf;
  leaf.node_type = b.kind;
  leaf.start_line = line_of_offset(starts, b.start);
  leaf.end_line = std::max(leaf.start_line, end_line_of(starts, end));
  markdown::collapse_white_space(b.inline_text, b.norm);
  const std::string& norm = b.norm;
  // The hashed input is a short prefix (heading level, list kind, code
  // language and a line feed) followed by the block's text.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, types::leaf::Heading>) {
          leaf.hash = merkle::hash_leaf(b.kind, std::to_string(k.level), norm);
          // The id is read from the text but not cut out of it, so changing the id changes the
          // hash too.
          leaf.block_id = block_id_of(norm);
        } else if constexpr (std::is_same_v<K, types::leaf::Paragraph> || std::is_same_v<K, types::leaf::BlockQuote> ||
                             std::is_same_v<K, types::leaf::Table>) {
          leaf.hash = merkle::hash_leaf(b.kind, norm);
          leaf.block_id = block_id_of(norm);
        } else if constexpr (std::is_same_v<K, types::leaf::List>) {
          leaf.hash = merkle::hash_leaf(b.kind, k.ordered ? "1" : "0", norm);
          leaf.block_id = block_id_of(norm);
        } else if constexpr (std::is_same_v<K, types::leaf::CodeBlock>) {
          // Reuses the buffer behind `norm` for the prefix, so `norm` no longer holds the
          // collapsed text from here on. Language "rust" gives "rust\n", and no language gives
          // just "\n".
          b.norm.assign(k.language.value_or(""));
          b.norm.push_back('\n');
          leaf.hash = merkle::hash_leaf(b.kind, b.norm, b.raw_text);
        } else if constexpr (std::is_same_v<K, types::leaf::Frontmatter>) {
          leaf.hash = merkle::hash_leaf(b.kind, b.raw_text);
        } else if constexpr (std::is_same_v<K, types::leaf::TvlBlock>) {
          leaf.tvl_hashes = merkle::hash_tvl_block(b.raw_text);
          // The leaf's hash is derived from the stored rule hashes, not from the raw text
          // directly.
          leaf.hash = merkle::hash_pair(*leaf.tvl_hashes);
        } else {
          leaf.hash = merkle::hash_leaf(b.kind, std::string_view());
        }
      },
      b.kind.variant());
  return leaf;
}

}  // namespace

std::vector<types::MerkleLeaf> build_merkle_leaves(std::string_view text, std::span<const Event> events) {
  if (text.empty() || events.empty()) return {};
  return build_merkle_leaves(text, events, line_start_offsets(text));
}

// Walks the events with one state: `cur` is null between leaves and points at the thread's block
// inside one. A nested block adds to the leaf around it and makes no leaf of its own, and a leaf
// is added only when its end event comes.
std::vector<types::MerkleLeaf> build_merkle_leaves(std::string_view text, std::span<const Event> events,
                                                   const std::vector<std::size_t>& starts) {
  if (text.empty() || events.empty()) return {};
  // Built in a buffer this thread keeps, then moved into a list of the
  // exact size: the records of a whole vault stay in memory.
  thread_local std::vector<types::MerkleLeaf> out;
  out.clear();
  thread_local OpenBlock block;
  OpenBlock* cur = nullptr;
  for (const Event& e : events) {
    if (!cur) {
      if (e.kind == EventKind::Start) {
        if (auto kind = leaf_kind_of(e)) {
          cur = &block;
          cur->kind = std::move(*kind);
          cur->start = e.start;
          cur->depth = 1;
          cur->inline_text.clear();
          cur->raw_text.clear();
          cur->links.clear();
        }
      } else if (e.kind == EventKind::Html) {
        types::MerkleLeaf leaf;
        leaf.node_type = types::leaf::HtmlBlock{};
        leaf.start_line = line_of_offset(starts, e.start);
        leaf.end_line = std::max(leaf.start_line, end_line_of(starts, e.end));
        leaf.hash = merkle::hash_leaf(leaf.node_type, e.text);
        out.push_back(std::move(leaf));
      } else if (e.kind == EventKind::Rule) {
        types::MerkleLeaf leaf;
        leaf.node_type = types::leaf::ThematicBreak{};
        leaf.start_line = line_of_offset(starts, e.start);
        leaf.end_line = std::max(leaf.start_line, end_line_of(starts, e.end));
        // The text hashed is fixed, so "***" and "---" give the same hash.
        leaf.hash = merkle::hash_leaf(leaf.node_type, "---");
        out.push_back(std::move(leaf));
      }
      continue;
    }
    OpenBlock& b = *cur;
    switch (e.kind) {
      case EventKind::Start:
        if (e.tag == Tag::Link || e.tag == Tag::Image) {
          b.links.push_back(e.text);
          b.inline_text.append(e.tag == Tag::Link ? "[" : "![");
        } else {
          // Nested blocks and inline spans such as emphasis both count. A list with one item
          // holding a paragraph goes 1, 2, 3, back to 1, and the list's own end then finishes the
          // leaf.
          ++b.depth;
        }
        break;
      case EventKind::End:
        if (e.tag == Tag::Link || e.tag == Tag::Image) {
          std::string_view dest;
          if (!b.links.empty()) {
            // The destination was saved at the start event; taking the last one pairs nested links
            // rightly, as with an image inside a link. It goes into the hashed text, so a new
            // target changes the hash.
            dest = b.links.back();
            b.links.pop_back();
          }
          b.inline_text.append("](").append(dest).append(")");
        } else if (b.depth > 1) {
          --b.depth;
        } else {
          out.push_back(finish_leaf(b, e.end, starts));
          cur = nullptr;
        }
        break;
      case EventKind::Text: (takes_raw_text(b.kind) ? b.raw_text : b.inline_text).append(e.text); break;
      // The backticks make a code span hash differently from the same words in plain text.
      case EventKind::Code: b.inline_text.append("`").append(e.text).append("`"); break;
      case EventKind::InlineHtml: b.inline_text.append(e.text); break;
      case EventKind::SoftBreak: b.inline_text.push_back(' '); break;
      case EventKind::HardBreak: b.inline_text.push_back('\n'); break;
      default: break;
    }
  }
  std::vector<types::MerkleLeaf> leaves(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  // Drops the moved-from leaves but keeps the buffer's capacity for the next page on this thread.
  out.clear();
  return leaves;
}

}  // namespace skav::scanner
