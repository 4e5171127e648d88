// The engine's built-in filters and tests. Internal to the engine.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "template/error.hpp"
#include "template/value.hpp"

namespace skav::templating {

using Kwargs = std::vector<std::pair<std::string_view, Value>>;

// Index from builtin_filter_index / builtin_test_index (ast.hpp). The
// error carries no place; the renderer adds it.
TResult<Value> apply_builtin_filter(int index, Value input, std::vector<Value>& args, Kwargs& kwargs, bool autoescape);
TResult<bool> apply_builtin_test(int index, const Value& input, std::vector<Value>& args);

// The error for reaching into an undefined value.
TemplateError undefined_error(const Value& v);
// Writes a value as compact JSON with sorted keys and <, >, & and '
// escaped, for embedding in HTML.
TResult<std::string> to_json_text(const Value& v);
// Python's % of two numbers.
TResult<Value> py_mod(const Value& a, const Value& b);
// Python's str.replace.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to, std::int64_t count);

}  // namespace skav::templating
