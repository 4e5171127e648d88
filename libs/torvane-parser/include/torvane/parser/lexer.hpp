#pragma once
// The tokenizer: comment removal into the prepared text, then reading the
// top-level S-expression forms. Offsets, lines and context lines all refer
// to the prepared text, which has as many lines as the source.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::parser::tvl::lexer {

// Lists nested deeper than this are refused, so that no reader or printer
// recursion can exhaust the stack.
inline constexpr unsigned kMaxDepth = 256;

// One form: an atom (its unescaped text) or a list of forms. Forms are
// views into a FormArena and the prepared text; both must outlive them.
struct SExpr {
  enum class Kind : std::uint8_t { Atom, List };
  Kind kind = Kind::Atom;
  std::size_t offset = 0;  // first character, or the opening quote or parenthesis
  const void* ptr = nullptr;
  std::size_t len = 0;

  bool is_atom() const { return kind == Kind::Atom; }
  bool is_list() const { return kind == Kind::List; }
  std::string_view text() const { return {static_cast<const char*>(ptr), len}; }
  std::span<const SExpr> items() const { return {static_cast<const SExpr*>(ptr), len}; }
};

// Owns list items and the texts of atoms that had escapes.
class FormArena {
 public:
  SExpr* allocate(std::size_t n);
  std::string_view keep(std::string s);

 private:
  std::vector<std::unique_ptr<SExpr[]>> chunks_;
  std::size_t used_ = 0, capacity_ = 0;
  std::deque<std::string> strings_;
};

std::string prepare_text(std::string_view source);

struct ReadResult {
  std::vector<SExpr> forms;   // each form's offset is its start offset
  std::string_view rest;      // unread remainder, leading white space skipped
  std::size_t rest_offset = 0;
  std::optional<std::size_t> too_deep_at;  // offset of a parenthesis beyond kMaxDepth
};

ReadResult read_forms(std::string_view prepared, FormArena& arena);

// One form at `pos`; nothing when it cannot be read. `pos` moves past it.
std::optional<SExpr> read_form(std::string_view text, std::size_t& pos, FormArena& arena);

unsigned line_of_offset(std::string_view prepared, std::size_t offset);
std::optional<std::string> context_line(std::string_view prepared, unsigned line);

// line_of_offset for offsets met in increasing order, in linear time overall.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  unsigned line_of(std::size_t offset);

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  unsigned line_ = 1;
};

}  // namespace torvane::parser::tvl::lexer
