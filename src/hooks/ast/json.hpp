// The JSON form of the page AST: every node an object tagged by "type",
// keys of every object in ascending byte order, absent optional texts
// written as null, and "frontmatter" left out when the page has none.
#pragma once

#include <string>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "hooks/ast/node.hpp"

namespace skav::hooks::ast {

// Writes the document as one JSON value. Iterative: the tree's depth costs
// no stack.
void write_document(json::Writer& w, const Document& doc);

// The document as JSON text, pretty (two-space indentation) or compact.
std::string to_json(const Document& doc, json::Layout layout);

// The document as a free-form JSON value (for a hook's payload).
json::Value to_value(const Document& doc);

}  // namespace skav::hooks::ast
