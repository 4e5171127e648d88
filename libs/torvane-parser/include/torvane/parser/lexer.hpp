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
  // No initialisers: the arena hands out uninitialised blocks.
  Kind kind;
  std::size_t offset;  // first character, or the opening quote or parenthesis
  const void* ptr;
  std::size_t len;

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
  // Forgets every form handed out, keeping the memory for the next ones.
  void reset();

 private:
  struct Chunk {
    std::unique_ptr<SExpr[]> data;
    std::size_t size;
  };
  std::vector<Chunk> chunks_;
  std::size_t current_ = 0, used_ = 0;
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

// Reads top-level forms one at a time, so that a caller can work through a
// text without holding all of its forms.
class FormReader {
 public:
  FormReader(std::string_view prepared, FormArena& arena);
  ~FormReader();
  // The next form; false at the end of the text or at a form that cannot be read.
  bool next(SExpr& form);
  // After next() returned false: the unread remainder, leading white space skipped.
  std::string_view rest() const { return text_.substr(pos_); }
  std::size_t rest_offset() const { return pos_; }
  std::optional<std::size_t> too_deep_at() const;

 private:
  struct Impl;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::unique_ptr<Impl> impl_;
};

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
