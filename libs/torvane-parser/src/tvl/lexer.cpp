/*
 * Cuts statement text into nested forms. prepare_text strips comments and #lang lines while
 * leaving the remaining lines at their numbers; FormReader then yields one top-level form per
 * next(), holding the items of open lists on Reader's stack and finished lists in the arena. Atoms
 * are views into the text, or into the arena when a string had escapes, so both must outlive the
 * forms. The line helpers turn offsets into 1-based line numbers and context for error messages.
 */
#include "torvane/parser/lexer.hpp"

#include <algorithm>
#include <cstring>

#include "torvane/core/huge_pages.hpp"
#include "torvane/core/unicode.hpp"

namespace torvane::parser::tvl::lexer {

namespace unicode = core::unicode;

// Bump allocation over a list of chunks. The slots come back uninitialised, so the caller must
// fill all n. Zero gives null, which an empty list stores as its block.
SExpr* FormArena::allocate(std::size_t n) {
  if (n == 0) return nullptr;
  while (current_ < chunks_.size() && used_ + n > chunks_[current_].size) ++current_, used_ = 0;
  if (current_ == chunks_.size()) {
    // Chunks double from 1024 slots up to 65536, but a single larger request gets a chunk of its
    // own size.
    std::size_t size = std::max<std::size_t>(n, chunks_.empty() ? 1024 : std::min<std::size_t>(chunks_.back().size * 2, 1 << 16));
    chunks_.push_back(Chunk{std::make_unique_for_overwrite<SExpr[]>(size), size});
    used_ = 0;
  }
  SExpr* p = chunks_[current_].data.get() + used_;
  used_ += n;
  return p;
}

// Rewinds without freeing the chunks, so later reads overwrite them. Forms and kept strings handed
// out before must no longer be used.
void FormArena::reset() {
  current_ = 0;
  used_ = 0;
  strings_.clear();
}

std::string_view FormArena::keep(std::string s) { return strings_.emplace_back(std::move(s)); }

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct AsciiAtomTable {
  bool t[128] = {};
  constexpr AsciiAtomTable() {
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
    for (char c : std::string_view("!*+-./:<=>?_~")) t[static_cast<int>(c)] = true;
  }
};
constexpr AsciiAtomTable kAtom;

// Length of the atom character at `pos`, 0 when it is none.
std::size_t atom_char(std::string_view t, std::size_t pos) {
  unsigned char c = static_cast<unsigned char>(t[pos]);
  if (c < 0x80) return kAtom.t[c] ? 1 : 0;
  const auto d = leaf::utf8::decode(t, pos);
  return d.valid && unicode::is_alphanumeric(d.code_point) ? d.length : 0;
}

struct Reader {
  std::string_view t;
  FormArena& arena;
  // The items of every list being read, innermost last.
  std::vector<SExpr> stack = {};
  // First free slot. Items of one list stay contiguous because a nested list drops top back to
  // just after its own slot: in (a (b c) d) the items end up in slots 1, 2 and 3, although b and c
  // briefly held 3 and 4.
  std::size_t top = 0;
  std::optional<std::size_t> too_deep = {};

  // A fresh slot on the stack for a form about to be read.
  std::size_t slot() {
    // Growing may move the vector, so slots are passed around as indexes, not references.
    if (top == stack.size()) stack.resize(stack.size() * 2 + 64);
    return top++;
  }

  // On failure out is untouched but pos may already have moved, so callers pass a copy and commit
  // it on success.
  bool read(std::size_t& pos, SExpr& out, unsigned depth) {
    std::size_t at = slot();
    bool ok = read_at(pos, at, depth);
    if (ok) out = stack[at];
    top = at;
    return ok;
  }

  void skip_ws(std::size_t& pos) const {
    while (pos < t.size() && ascii_space(t[pos])) ++pos;
  }

  // Reads one form into stack[at]. Items are read straight into their
  // slots: a copy through a local would be reloaded before its store has
  // left the store buffer.
  bool read_at(std::size_t& pos, std::size_t at, unsigned depth) {
    if (pos >= t.size()) return false;
    char c = t[pos];
    if (c == '"') {
      std::size_t start = pos;
      std::size_t i = pos + 1;
      std::size_t seg = i;
      std::string owned;
      bool escaped = false;
      while (true) {
        std::size_t q = t.find_first_of("\"\\", i);
        if (q == std::string_view::npos) return false;
        if (t[q] == '"') {
          std::string_view text;
          if (escaped) {
            owned.append(t.substr(seg, q - seg));
            text = arena.keep(std::move(owned));
          } else {
            text = t.substr(seg, q - seg);
          }
          // Strings and bare atoms share one kind, so a quoted "?x" later counts as the variable
          // ?x. The offset points at the opening quote.
          stack[at] = SExpr{SExpr::Kind::Atom, start, text.data(), text.size()};
          pos = q + 1;
          return true;
        }
        // A backslash: drop it and take the next byte literally.
        if (q + 1 >= t.size()) return false;
        escaped = true;
        owned.append(t.substr(seg, q - seg));
        owned += t[q + 1];
        i = seg = q + 2;
      }
    }
    if (c == '(') {
      // depth counts the enclosing lists, so kMaxDepth nested lists are accepted and the next
      // opening parenthesis is refused, with its offset kept. This bounds the recursion.
      if (depth >= kMaxDepth) {
        too_deep = pos;
        return false;
      }
      std::size_t start = pos++;
      std::size_t base = top;
      while (true) {
        skip_ws(pos);
        if (pos >= t.size()) return top = base, false;
        if (t[pos] == ')') {
          ++pos;
          break;
        }
        if (!read_at(pos, slot(), depth + 1)) return top = base, false;
      }
      std::size_t n = top - base;
      SExpr* block = arena.allocate(n);
      std::copy(stack.begin() + base, stack.begin() + top, block);
      stack[at] = SExpr{SExpr::Kind::List, start, block, n};
      top = base;
      return true;
    }
    std::size_t start = pos;
    while (pos < t.size()) {
      std::size_t n = atom_char(t, pos);
      if (!n) break;
      pos += n;
    }
    if (pos == start) return false;
    stack[at] = SExpr{SExpr::Kind::Atom, start, t.data() + start, pos - start};
    return true;
  }
};

}  // namespace

std::string prepare_text(std::string_view src) {
  std::string out;
  // The output cannot be longer than the source, so one reserve is enough and the buffer advised
  // here stays the one that is filled.
  out.reserve(src.size());
  core::detail::advise_huge_pages(out.data(), out.capacity());
  std::size_t pos = 0;
  bool first = true;
  while (pos < src.size()) {
    std::size_t nl = src.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? src.size() : nl;
    std::size_t next = nl == std::string_view::npos ? src.size() : nl + 1;
    std::string_view line = src.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    // The separator is written before the #lang test, so a blanked line still takes up its line
    // number.
    if (!first) out += '\n';
    first = false;

    // "#lang" lines (after leading white space) are blanked.
    std::size_t i = 0;
    while (i < line.size()) {
      if (ascii_space(line[i]) || line[i] == '\v' || line[i] == '\f') {
        ++i;
        continue;
      }
      if (static_cast<unsigned char>(line[i]) < 0x80) break;
      const auto d = leaf::utf8::decode(line, i);
      if (!d.valid || !unicode::is_white_space(d.code_point)) break;
      i += d.length;
    }
    if (line.substr(i, 5) == "#lang") continue;

    // Copy up to the first ";" outside a string; strings never span lines here.
    bool in_string = false;
    std::size_t k = 0;
    for (; k < line.size(); ++k) {
      char c = line[k];
      if (in_string) {
        if (c == '\\') ++k;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == ';') {
        break;
      }
    }
    // A backslash as the last byte inside a string leaves k one past the line, hence the clamp.
    out.append(line.substr(0, std::min(k, line.size())));
  }
  return out;
}

struct FormReader::Impl {
  Reader reader;
};

FormReader::FormReader(std::string_view text, FormArena& arena)
    : text_(text), impl_(new Impl{Reader{text, arena}}) {}
FormReader::~FormReader() = default;

// False means either the end of the text or an unreadable form. In the second case pos_ rests on
// that form's first byte, past the white space, and the caller's form is unchanged.
bool FormReader::next(SExpr& form) {
  impl_->reader.skip_ws(pos_);
  if (pos_ >= text_.size()) return false;
  std::size_t p = pos_;
  if (!impl_->reader.read(p, form, 0)) return false;
  pos_ = p;
  return true;
}

std::optional<std::size_t> FormReader::too_deep_at() const { return impl_->reader.too_deep; }

ReadResult read_forms(std::string_view text, FormArena& arena) {
  FormReader reader(text, arena);
  ReadResult res;
  SExpr form;
  while (reader.next(form)) res.forms.push_back(form);
  res.rest = reader.rest();
  res.rest_offset = reader.rest_offset();
  res.too_deep_at = reader.too_deep_at();
  return res;
}

// Skips no white space, unlike FormReader::next: pos must already stand on the form's first byte.
std::optional<SExpr> read_form(std::string_view text, std::size_t& pos, FormArena& arena) {
  Reader r{text, arena};
  SExpr out{};
  std::size_t p = pos;
  if (!r.read(p, out, 0)) return std::nullopt;
  pos = p;
  return out;
}

unsigned line_of_offset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<unsigned>(std::count(text.begin(), text.begin() + offset, '\n'));
}

unsigned LineCursor::line_of(std::size_t offset) {
  offset = std::min(offset, text_.size());
  // Counting resumes at the last offset, so ascending queries scan the text once in total; a
  // smaller offset starts again from the top.
  if (offset < pos_) pos_ = 0, line_ = 1;
  line_ += static_cast<unsigned>(std::count(text_.begin() + pos_, text_.begin() + offset, '\n'));
  pos_ = offset;
  return line_;
}

std::optional<std::string> context_line(std::string_view text, unsigned line) {
  if (line == 0) return std::nullopt;
  std::size_t pos = 0;
  for (unsigned l = 1; l < line; ++l) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    pos = nl + 1;
  }
  std::size_t nl = text.find('\n', pos);
  std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  l = unicode::trim(l);
  if (l.empty()) return std::nullopt;
  return std::string(l);
}

}  // namespace torvane::parser::tvl::lexer
