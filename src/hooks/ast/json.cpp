/*
 * Writes a parsed document as JSON, straight to a streaming writer and without recursion. Since
 * the writer emits keys in the order it is given them, the key order is laid down by hand:
 * alphabetical within each object, with a node's children falling between its head and tail keys.
 * The document writer drives the walk and calls the head and tail helpers around each child list.
 * The text form wraps that walk, and the value form parses the text back.
 */
#include "hooks/ast/json.hpp"

#include <optional>
#include <vector>

#include "base/json/reader.hpp"

namespace skav::hooks::ast {

// These strings become the "type" values in the output. Changing one makes a diff against older
// output report a removal and an addition for such a node.
const char* kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::Heading: return "Heading";
    case NodeKind::Paragraph: return "Paragraph";
    case NodeKind::BlockQuote: return "BlockQuote";
    case NodeKind::List: return "List";
    case NodeKind::CodeBlock: return "CodeBlock";
    case NodeKind::ThematicBreak: return "ThematicBreak";
    case NodeKind::HtmlBlock: return "HtmlBlock";
    case NodeKind::TvlBlock: return "TvlBlock";
    case NodeKind::Embed: return "Embed";
    case NodeKind::Text: return "Text";
    case NodeKind::Emphasis: return "Emphasis";
    case NodeKind::Strong: return "Strong";
    case NodeKind::Code: return "Code";
    case NodeKind::Link: return "Link";
    case NodeKind::Image: return "Image";
    case NodeKind::LineBreak: return "LineBreak";
    case NodeKind::SoftBreak: return "SoftBreak";
    case NodeKind::HtmlInline: return "HtmlInline";
    case NodeKind::Wikilink: return "Wikilink";
    case NodeKind::ListItem: return "ListItem";
  }
  return "";
}

namespace {

void write_position(json::Writer& w, const Position& p) {
  w.key("position");
  w.begin_object();
  w.key("end_col");
  w.unsigned_integer(p.end_col);
  w.key("end_line");
  w.unsigned_integer(p.end_line);
  w.key("start_col");
  w.unsigned_integer(p.start_col);
  w.key("start_line");
  w.unsigned_integer(p.start_line);
  w.end_object();
}

// A missing value is written as null rather than left out, so the key is present either way.
void write_optional(json::Writer& w, const char* key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void write_text(json::Writer& w, const char* key, const std::string& v) {
  w.key(key);
  w.string(v);
}

void write_type(json::Writer& w, NodeKind k) {
  w.key("type");
  w.string(kind_name(k));
}

// Decides whether a node gets a "children" key. A kind listed here writes an array even when it is
// empty; for the others the child list is not looked at, so a new container kind must be added or
// its children are lost.
bool has_children(NodeKind k) {
  switch (k) {
    case NodeKind::Heading:
    case NodeKind::Paragraph:
    case NodeKind::BlockQuote:
    case NodeKind::List:
    case NodeKind::Emphasis:
    case NodeKind::Strong:
    case NodeKind::Link:
    case NodeKind::Image:
    case NodeKind::ListItem: return true;
    default: return false;
  }
}

// The keys of a node that sort before "children" (only an image's "alt").
void write_head(json::Writer& w, const Node& n) {
  if (n.kind == NodeKind::Image) write_text(w, "alt", n.alt);
}

// The keys that sort after "children", or all keys of a node without any.
void write_tail(json::Writer& w, const Node& n) {
  switch (n.kind) {
    case NodeKind::Heading:
      w.key("level");
      w.unsigned_integer(n.level);
      write_position(w, n.position);
      break;
    case NodeKind::List:
      w.key("ordered");
      w.boolean(n.ordered);
      write_position(w, n.position);
      w.key("start");
      if (n.start) {
        w.unsigned_integer(*n.start);
      } else {
        w.null();
      }
      w.key("tight");
      w.boolean(n.tight);
      break;
    case NodeKind::CodeBlock:
      w.key("fenced");
      w.boolean(n.fenced);
      write_optional(w, "info", n.info);
      write_optional(w, "lang", n.lang);
      write_position(w, n.position);
      write_text(w, "text", n.text);
      break;
    case NodeKind::TvlBlock:
      write_optional(w, "info", n.info);
      write_position(w, n.position);
      write_text(w, "text", n.text);
      break;
    case NodeKind::Embed:
      write_optional(w, "block_id", n.block_id);
      write_optional(w, "heading", n.heading);
      write_position(w, n.position);
      write_text(w, "target", n.target);
      break;
    case NodeKind::HtmlBlock:
    case NodeKind::Text:
    case NodeKind::Code:
    case NodeKind::HtmlInline:
      write_position(w, n.position);
      write_text(w, "text", n.text);
      break;
    case NodeKind::Link:
    case NodeKind::Image:
      write_position(w, n.position);
      write_optional(w, "title", n.title);
      // "type" sorts before "url", so this case writes it itself and returns; falling through to
      // the shared call at the end would write the key twice.
      write_type(w, n.kind);
      write_text(w, "url", n.url);
      return;
    case NodeKind::Wikilink:
      write_optional(w, "alias", n.alias);
      write_optional(w, "block_id", n.block_id);
      write_optional(w, "heading", n.heading);
      write_position(w, n.position);
      write_text(w, "target", n.target);
      break;
    default:  // Paragraph, BlockQuote, Emphasis, Strong, ListItem, breaks
      write_position(w, n.position);
      break;
  }
  write_type(w, n.kind);
}

}  // namespace

// Writes one complete object, so the writer must be at a place where a value may stand. Nesting
// depth costs heap in the frame stack, not call stack.
void write_document(json::Writer& w, const Document& doc) {
  w.begin_object();
  write_text(w, "ast_version", doc.ast_version);
  w.key("children");
  w.begin_array();
  // One frame per open node: the list being written and the next index.
  struct Frame {
    const Node* node;  // nullptr: the document's own children
    const std::vector<Node>* list;
    std::size_t next;
  };
  std::vector<Frame> stack{{nullptr, &doc.children, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    // The list is used up, so this closes the array opened when the frame was pushed, or the
    // document's own.
    if (f.next == f.list->size()) {
      w.end_array();
      // Copied out first, because the pop ends the life of the frame `f` refers to.
      const Node* done = f.node;
      stack.pop_back();
      // The document's own frame has no node; its remaining keys are written after the loop.
      if (done) {
        write_tail(w, *done);
        w.end_object();
      }
      continue;
    }
    // The index advances before any push, since a push may move the frames and leave `f` dangling.
    // `n` stays valid, as it lives in the document.
    const Node& n = (*f.list)[f.next++];
    w.begin_object();
    write_head(w, n);
    if (has_children(n.kind)) {
      w.key("children");
      w.begin_array();
      // The node's object stays open until its frame is done. A heading holding one text node
      // writes its opening and "children", then the whole text node, then the closing bracket,
      // "level", "position" and "type".
      stack.push_back(Frame{&n, &n.children, 0});
    } else {
      write_tail(w, n);
      w.end_object();
    }
  }
  // Unlike a node's optional strings, absent frontmatter leaves its key out.
  if (doc.frontmatter) {
    w.key("frontmatter");
    json::write_value(w, *doc.frontmatter);
  }
  write_position(w, doc.position);
  w.key("type");
  w.string("Document");
  w.end_object();
}

std::string to_json(const Document& doc, json::Layout layout) {
  json::Writer w(layout);
  write_document(w, doc);
  return w.take();
}

// Going through the text keeps a single definition of the JSON form, so the value has the same
// keys and types as the printed output, at the cost of a parse.
json::Value to_value(const Document& doc) {
  const std::string text = to_json(doc, json::Layout::Compact);
  json::Reader r = json::Reader::unpositioned(text);
  json::Value v;
  // A failed read returns a fresh default value, not whatever was filled into `v` before the
  // failure.
  if (!json::read_value(r, v)) return json::Value();
  return v;
}

}  // namespace skav::hooks::ast
