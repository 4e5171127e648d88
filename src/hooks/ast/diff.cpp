/*
 * Walks two JSON trees in step from their roots and turns the mismatches into a flat list of
 * changes, which two renderers then print as JSON or as text lines. The walk builds its records
 * through one helper that reads type and start from a single node, so a change carries the
 * position of the side it was built from. Children are paired by index alone: a node inserted at
 * the front of a list shows up as differences along the list and one addition at its end.
 */
#include "hooks/ast/diff.hpp"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::hooks::ast {

const char* change_kind_text(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added: return "added";
    case ChangeKind::Removed: return "removed";
    case ChangeKind::Modified: return "modified";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // about a kind left out above.
  return "";
}

const char* change_kind_symbol(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added: return "+";
    case ChangeKind::Removed: return "-";
    case ChangeKind::Modified: return "~";
  }
  return "";
}

namespace {

// Points into `v`, so it holds only while `v` does; null when the type is missing or not a string.
const std::string* type_of(const json::Value& v) {
  const json::Value* t = v.find("type");
  return t && t->is_string() ? &t->as_string() : nullptr;
}

// Static, so that references to it can be returned, and it also fills the absent side of a
// one-sided pair.
const json::Value kNull;

// An absent key reads as null, so a key that goes from absent to an explicit null counts as
// unchanged.
const json::Value& entry(const json::Value& v, std::string_view key) {
  const json::Value* e = v.find(key);
  return e ? *e : kNull;
}

// Anything but an unsigned integer leaves the field unset; a value past 32 bits keeps its low 32
// bits.
std::optional<std::uint32_t> start_field(const json::Value& position, std::string_view key) {
  const json::Value* v = position.find(key);
  if (!v || v->kind() != json::Value::Kind::U64) return std::nullopt;
  return static_cast<std::uint32_t>(v->as_u64());
}

const json::Value::Array kNoChildren;

const json::Value::Array& children_of(const json::Value& v) {
  const json::Value* c = v.find("children");
  return c && c->is_array() ? c->as_array() : kNoChildren;
}

}  // namespace

AstChange change_for_node(ChangeKind kind, std::string path, const json::Value& node) {
  AstChange c;
  c.kind = kind;
  c.path = std::move(path);
  if (const std::string* t = type_of(node)) c.node_type = *t;
  if (const json::Value* p = node.find("position"); p && p->is_object()) {
    c.start_line = start_field(*p, "start_line");
    c.start_col = start_field(*p, "start_col");
  }
  return c;
}

// A work list of pairs stands in for recursion; pairs are taken in
// pre-order, children in index order.
void diff_node(const json::Value& before, const json::Value& after, const std::string& path,
               std::vector<AstChange>& out) {
  // A child on one side only is reported as it is, typed or not.
  enum class Side : std::uint8_t { Both, BeforeOnly, AfterOnly };
  // The pointers borrow from the two inputs, which must outlive the walk; the path is owned, since
  // each pair has its own.
  struct Pair {
    const json::Value* before;
    const json::Value* after;
    std::string path;
    Side side = Side::Both;
  };
  std::vector<Pair> work{{&before, &after, path}};
  while (!work.empty()) {
    // Moved out before the pop, because the pushes below may reallocate the list.
    Pair p = std::move(work.back());
    work.pop_back();
    // One record stands for the whole removed subtree: its descendants are not walked. The same
    // holds for additions.
    if (p.side == Side::BeforeOnly) {
      out.push_back(change_for_node(ChangeKind::Removed, std::move(p.path), *p.before));
      continue;
    }
    if (p.side == Side::AfterOnly) {
      out.push_back(change_for_node(ChangeKind::Added, std::move(p.path), *p.after));
      continue;
    }
    const json::Value& b = *p.before;
    const json::Value& a = *p.after;
    const std::string* tb = type_of(b);
    const std::string* ta = type_of(a);
    // A paragraph replaced by a list at /children/2 gives two records with that path, the removal
    // first, and neither node's children are compared.
    if (tb && ta && *tb != *ta) {
      out.push_back(change_for_node(ChangeKind::Removed, p.path, b));
      out.push_back(change_for_node(ChangeKind::Added, p.path, a));
      continue;
    }
    // An untyped value facing a typed one counts as no node at all, so the typed side is simply
    // removed or, below, added.
    if (tb && !ta) {
      out.push_back(change_for_node(ChangeKind::Removed, p.path, b));
      continue;
    }
    if (!tb && ta) {
      out.push_back(change_for_node(ChangeKind::Added, p.path, a));
      continue;
    }
    // Both typed alike, or neither typed: only two objects compare.
    if (!b.is_object() || !a.is_object()) continue;
    // The views point at the inputs' own keys; the set merges both sides and fixes the order in
    // which attributes are reported.
    std::set<std::string_view> keys;
    for (const auto& [k, v] : b.as_object()) keys.insert(k);
    for (const auto& [k, v] : a.as_object()) keys.insert(k);
    // Children are compared pair by pair further down, and frontmatter is taken out so that it can
    // come last.
    keys.erase("children");
    keys.erase("frontmatter");
    std::vector<AttrChange> attrs;
    auto compare = [&](std::string_view key) {
      const json::Value& vb = entry(b, key);
      const json::Value& va = entry(a, key);
      if (!(vb == va)) attrs.push_back(AttrChange{std::string(key), vb, va});
    };
    // The position is compared like other keys, so a node with the same content that moved down a
    // line is still reported as modified.
    for (std::string_view k : keys) compare(k);
    compare("frontmatter");
    if (!attrs.empty()) {
      // Type and start come from the before node, so the location shown for a modified node is the
      // old one.
      AstChange c = change_for_node(ChangeKind::Modified, p.path, b);
      c.attr_changes = std::move(attrs);
      out.push_back(std::move(c));
    }
    const json::Value::Array& cb = children_of(b);
    const json::Value::Array& ca = children_of(a);
    // With 3 children before and 5 after, indexes 0 to 2 are compared and 3 and 4 are reported as
    // added.
    const std::size_t n = std::max(cb.size(), ca.size());
    // Pushed last first, so the first child is taken next.
    for (std::size_t i = n; i-- > 0;) {
      std::string child = fmt::format("{}/children/{}", p.path, i);
      if (i < cb.size() && i < ca.size()) {
        work.push_back(Pair{&cb[i], &ca[i], std::move(child)});
      } else if (i < cb.size()) {
        work.push_back(Pair{&cb[i], &kNull, std::move(child), Side::BeforeOnly});
      } else {
        work.push_back(Pair{&kNull, &ca[i], std::move(child), Side::AfterOnly});
      }
    }
  }
}

std::vector<AstChange> diff_documents(const json::Value& before, const json::Value& after) {
  std::vector<AstChange> out;
  diff_node(before, after, "", out);
  return out;
}

std::string changes_to_json(const std::vector<AstChange>& changes) {
  json::Writer w(json::Layout::Pretty);
  w.begin_array();
  for (const AstChange& c : changes) {
    w.begin_object();
    w.key("kind");
    w.string(change_kind_text(c.kind));
    w.key("path");
    w.string(c.path);
    if (c.node_type) {
      w.key("node_type");
      w.string(*c.node_type);
    }
    if (c.start_line) {
      w.key("start_line");
      w.unsigned_integer(*c.start_line);
    }
    if (c.start_col) {
      w.key("start_col");
      w.unsigned_integer(*c.start_col);
    }
    if (!c.attr_changes.empty()) {
      w.key("attr_changes");
      w.begin_array();
      for (const AttrChange& a : c.attr_changes) {
        w.begin_object();
        w.key("field");
        w.string(a.field);
        w.key("before");
        json::write_value(w, a.before);
        w.key("after");
        json::write_value(w, a.after);
        w.end_object();
      }
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  std::string out = w.take();
  // The newline is added by hand after the writer's text has been taken.
  out += '\n';
  return out;
}

// The limit applies to the JSON text before the ellipsis, whose three bytes come on top: at a
// limit of 80 the result can reach 83 bytes.
std::string short_display(const json::Value& v, std::size_t limit) {
  json::Writer w(json::Layout::Compact);
  json::write_value(w, v);
  if (w.failed()) return "<err>";
  std::string s = w.take();
  if (s.size() <= limit) return s;
  // The text is longer than the limit here, so s[cut] exists. It is the first byte to be dropped;
  // if it continues a character, the cut steps back to that character's start. A three-byte
  // character at bytes 79 to 81 moves a cut of 80 to 79.
  std::size_t cut = limit;
  while (cut > 0 && text::is_continuation(static_cast<unsigned char>(s[cut]))) --cut;
  s.resize(cut);
  s += "\u2026";
  return s;
}

std::string changes_to_text(const std::vector<AstChange>& changes) {
  std::string out;
  for (const AstChange& c : changes) {
    std::string location;
    // Shown only when both numbers are known, so half a location is left out.
    if (c.start_line && c.start_col) location = fmt::format(" ({}:{})", *c.start_line, *c.start_col);
    // Types and keys come from the files as they are.
    out += fmt::format("{} {}{} at {}\n", change_kind_symbol(c.kind),
                       c.node_type ? text::for_terminal(*c.node_type) : "?", location, c.path);
    for (const AttrChange& a : c.attr_changes) {
      out += fmt::format("    {}: {} \u2192 {}\n", text::for_terminal(a.field), short_display(a.before),
                         short_display(a.after));
    }
  }
  return out;
}

}  // namespace skav::hooks::ast
