// The structural diff of two page ASTs in their JSON form: nodes paired by
// their index among their parent's children, and every node reported as
// added, removed, or modified with the attributes that differ.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace skav::hooks::ast {

enum class ChangeKind : std::uint8_t { Added, Removed, Modified };

// "added", "removed", "modified".
const char* change_kind_text(ChangeKind kind);
// "+", "-", "~".
const char* change_kind_symbol(ChangeKind kind);

struct AttrChange {
  std::string field;
  json::Value before;  // null when the before node lacks the key
  json::Value after;
  bool operator==(const AttrChange&) const = default;
};

struct AstChange {
  ChangeKind kind = ChangeKind::Modified;
  std::string path;  // "" for the root, then "/children/<i>" per level
  std::optional<std::string> node_type;
  std::optional<std::uint32_t> start_line, start_col;
  std::vector<AttrChange> attr_changes;  // modified only
  bool operator==(const AstChange&) const = default;
};

// A change of `kind` at `path` for `node`, its type and start read from it.
AstChange change_for_node(ChangeKind kind, std::string path, const json::Value& node);

// Compares before and after sitting at `path` and appends the changes of
// the pair and of everything below it, in pre-order.
void diff_node(const json::Value& before, const json::Value& after, const std::string& path,
               std::vector<AstChange>& out);

std::vector<AstChange> diff_documents(const json::Value& before, const json::Value& after);

// The changes as the pretty JSON array of the diff command, keys in the
// order kind, path, node_type, start_line, start_col, attr_changes (the
// optional ones left out when absent or empty).
std::string changes_to_json(const std::vector<AstChange>& changes);

// The changes as text lines: "<symbol> <type>[ (<line>:<col>)] at <path>",
// then one line per attribute, "    <field>: <before> → <after>", each value
// its compact JSON cut to 80 bytes.
std::string changes_to_text(const std::vector<AstChange>& changes);

// A value's compact JSON; longer than `limit` bytes it is cut at a
// character boundary at or before the limit and followed by "…".
std::string short_display(const json::Value& v, std::size_t limit = 80);

}  // namespace skav::hooks::ast
