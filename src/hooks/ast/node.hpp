// The page AST that transform hooks receive: a Document of block and
// inline nodes, each with the source span it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace skav::hooks::ast {

// Lines of the page file (frontmatter included) and columns in Unicode
// scalar values, both from 1; the end is the span's last character.
struct Position {
  std::uint32_t start_line = 1, start_col = 1, end_line = 1, end_col = 1;
  bool operator==(const Position&) const = default;
};

enum class NodeKind : std::uint8_t {
  // blocks
  Heading,
  Paragraph,
  BlockQuote,
  List,
  CodeBlock,
  ThematicBreak,
  HtmlBlock,
  TvlBlock,
  Embed,
  // inlines
  Text,
  Emphasis,
  Strong,
  Code,
  Link,
  Image,
  LineBreak,
  SoftBreak,
  HtmlInline,
  Wikilink,
  // the items of a List
  ListItem,
};

// The "type" text of a kind.
const char* kind_name(NodeKind kind);

// One node; which fields mean something depends on the kind:
//   Heading: level, children     List: ordered, tight, start, children (items)
//   CodeBlock: fenced, lang, info, text      TvlBlock: info, text
//   HtmlBlock, Text, Code, HtmlInline: text  Embed: target, heading, block_id
//   Link: url, title, children   Image: url, title, alt, children
//   Wikilink: target, alias, heading, block_id
//   Paragraph, BlockQuote, Emphasis, Strong, ListItem: children
struct Node {
  NodeKind kind = NodeKind::Text;
  Position position;
  std::vector<Node> children;
  std::string text;
  std::string url, alt, target;
  std::optional<std::string> title, info, lang, alias, heading, block_id;
  std::optional<std::uint32_t> start;
  std::uint8_t level = 0;
  bool ordered = false, tight = false, fenced = false;
  bool operator==(const Node&) const = default;
};

struct Document {
  std::string ast_version = "1.0";
  Position position;
  std::optional<json::Value> frontmatter;  // an object when present
  std::vector<Node> children;
  bool operator==(const Document&) const = default;
};

}  // namespace skav::hooks::ast
