#include "markdown/events.hpp"
#include "markdown/pieces.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
// The parser's reference map, to carry a page's link definitions from
// piece to piece; Debian's cmark-gfm ships these headers of its own.
#include <cmark-gfm/parser.h>
#include <cmark-gfm/utf8.h>

namespace skav::markdown {

static_assert(sizeof(Event) <= 48, "a large page holds millions of events");

namespace {

struct Extensions {
  cmark_syntax_extension* table = nullptr;
  cmark_syntax_extension* strikethrough = nullptr;
  cmark_syntax_extension* tasklist = nullptr;
  cmark_syntax_extension* autolink = nullptr;
};

const Extensions& extensions() {
  static const Extensions ext = [] {
    cmark_gfm_core_extensions_ensure_registered();
    Extensions e;
    e.table = cmark_find_syntax_extension("table");
    e.strikethrough = cmark_find_syntax_extension("strikethrough");
    e.tasklist = cmark_find_syntax_extension("tasklist");
    e.autolink = cmark_find_syntax_extension("autolink");
    return e;
  }();
  return ext;
}

// Math is an inline extension of our own. A matched span becomes a code
// node marked through its user data, so that cmark treats it as opaque
// (no emphasis or links inside) and the builder can tell it from code.
int kMathInlineMark = 0, kMathDisplayMark = 0;

// The layout of cmark-gfm 0.29's chunk, which its API hands out but does
// not declare.
struct ChunkView {
  unsigned char* data;
  std::int32_t len;
  std::int32_t alloc;
};

bool is_space_byte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the closing delimiter of math whose content starts at
// `from`, or -1. Inline: a "$" after a non-space byte and not before a
// digit; display: the next "$$". Content is never empty.
long find_math_close(const unsigned char* d, long n, long from, bool display) {
  for (long i = from + 1; i < n; ++i) {
    if (d[i] != '$') continue;
    if (display) {
      if (i + 1 < n && d[i + 1] == '$') return i;
      continue;
    }
    if (is_space_byte(d[i - 1])) continue;
    if (i + 1 < n && d[i + 1] >= '0' && d[i + 1] <= '9') continue;
    return i;
  }
  return -1;
}

// Where a search for a closer found none: no later opener of the same
// kind in the same paragraph finds one either, so a run of lone dollars
// costs one scan, not one per dollar.
struct MathMemo {
  const void* parser = nullptr;
  const void* parent = nullptr;
  const unsigned char* data = nullptr;
  long none_from[2] = {-1, -1};
};
thread_local MathMemo math_memo;

// The allocator of the parse running on this thread: a node made for it
// must come from the same one as the rest of its tree.
thread_local cmark_mem* parse_mem = nullptr;

cmark_node* match_math(cmark_syntax_extension*, cmark_parser*, cmark_node* parent, unsigned char c,
                       cmark_inline_parser* ip) {
  if (c != '$') return nullptr;
  const auto* chunk = reinterpret_cast<const ChunkView*>(cmark_inline_parser_get_chunk(ip));
  const unsigned char* d = chunk->data;
  const long n = chunk->len;
  const long pos = cmark_inline_parser_get_offset(ip);
  if (pos < 0 || pos >= n || d[pos] != '$') return nullptr;
  const bool display = pos + 1 < n && d[pos + 1] == '$';
  const long delims = display ? 2 : 1;
  const long open = pos + delims;
  if (open >= n) return nullptr;
  if (!display && is_space_byte(d[open])) return nullptr;
  MathMemo& memo = math_memo;
  if (memo.parser != ip || memo.parent != parent || memo.data != d) {
    memo = MathMemo{ip, parent, d, {-1, -1}};
  }
  long& none_from = memo.none_from[display ? 1 : 0];
  if (none_from >= 0 && open - 1 >= none_from) return nullptr;
  const long close = find_math_close(d, n, open - 1, display);
  if (close < 0) {
    none_from = open - 1;
    return nullptr;
  }
  if (close == open) return nullptr;  // "$$$$": nothing inside
  cmark_node* node = cmark_node_new_with_mem(CMARK_NODE_CODE, parse_mem ? parse_mem : cmark_get_default_mem_allocator());
  std::string content(reinterpret_cast<const char*>(d + open), static_cast<std::size_t>(close - open));
  cmark_node_set_literal(node, content.c_str());
  cmark_node_set_user_data(node, display ? &kMathDisplayMark : &kMathInlineMark);
  cmark_inline_parser_set_offset(ip, static_cast<int>(close + delims));
  return node;
}

cmark_syntax_extension* math_extension() {
  static cmark_syntax_extension* ext = [] {
    cmark_syntax_extension* e = cmark_syntax_extension_new("skav-math");
    cmark_llist* chars = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr, reinterpret_cast<void*>('$'));
    cmark_syntax_extension_set_special_inline_chars(e, chars);
    cmark_syntax_extension_set_match_inline_func(e, match_math);
    return e;
  }();
  return ext;
}

// cmark allocates every node, buffer and iterator of a parse one by one and
// frees them all at its end. A parse on this thread takes them from blocks
// that the next parse reuses: no call of the system allocator in steady
// state. Each piece carries its size before it, for realloc; small freed
// pieces are reused by size, so that churn (a delimiter per "*") costs no
// more room than the pieces alive at once.
class ParseArena {
 public:
  void* alloc(std::size_t n, bool zero) {
    const std::size_t r = round(n);
    unsigned char* p;
    if (r / kAlign < kClasses && free_[r / kAlign]) {
      p = free_[r / kAlign];
      std::memcpy(&free_[r / kAlign], p + kHeader, sizeof p);
    } else {
      const std::size_t need = r + kHeader;
      if (blocks_.empty() || blocks_[current_].used + need > blocks_[current_].size) next_block(need);
      Block& b = blocks_[current_];
      p = b.data.get() + b.used;
      b.used += need;
    }
    std::memcpy(p, &n, sizeof n);
    if (zero) std::memset(p + kHeader, 0, n);
    return p + kHeader;
  }
  void* grow(void* old, std::size_t n) {
    if (!old) return alloc(n, false);
    if (!owns(old)) return std::realloc(old, n);  // made by cmark's own allocator
    auto* p = static_cast<unsigned char*>(old) - kHeader;
    const std::size_t had = size_of(p);
    if (round(n) == round(had)) {
      std::memcpy(p, &n, sizeof n);
      return old;
    }
    Block& b = blocks_[current_];
    // The newest piece grows where it lies when its block has room.
    if (p + kHeader + round(had) == b.data.get() + b.used && p + kHeader + round(n) <= b.data.get() + b.size) {
      b.used = static_cast<std::size_t>(p - b.data.get()) + kHeader + round(n);
      std::memcpy(p, &n, sizeof n);
      return old;
    }
    void* fresh = alloc(n, false);
    std::memcpy(fresh, old, std::min(had, n));
    release(old);
    return fresh;
  }
  void release(void* q) {
    if (!q) return;
    if (!owns(q)) return std::free(q);
    auto* p = static_cast<unsigned char*>(q) - kHeader;
    const std::size_t c = round(size_of(p)) / kAlign;
    if (c >= kClasses || c == 0) return;
    std::memcpy(p + kHeader, &free_[c], sizeof free_[c]);
    free_[c] = p;
  }
  // Every piece is given back at once; blocks beyond what one thread keeps
  // between parses are released.
  void reset() {
    std::size_t kept = 0, i = 0;
    for (; i < blocks_.size() && kept + blocks_[i].size <= kKeep; ++i) {
      kept += blocks_[i].size;
      blocks_[i].used = 0;
    }
    blocks_.resize(i);
    spans_.clear();
    for (const Block& b : blocks_) spans_.emplace(b.data.get(), b.data.get() + b.size);
    current_ = 0;
    std::fill(std::begin(free_), std::end(free_), nullptr);
  }
  bool busy = false;

 private:
  // cmark's structs want no more than a pointer's alignment; the size
  // before each piece takes one such unit.
  static constexpr std::size_t kAlign = 8;
  static_assert(alignof(void*) <= kAlign && alignof(double) <= kAlign && alignof(std::size_t) <= kAlign);
  static constexpr std::size_t kHeader = kAlign, kClasses = 528 / kAlign + 1, kBlock = 256 * 1024,
                               kKeep = 8 * 1024 * 1024;
  static std::size_t round(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
  static std::size_t size_of(const unsigned char* p) {
    std::size_t n;
    std::memcpy(&n, p, sizeof n);
    return n;
  }
  struct Block {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0, used = 0;
  };
  // By the blocks' address ranges, in log time: a large page takes
  // thousands of blocks, and every free asks.
  bool owns(const void* q) const {
    const auto* p = static_cast<const unsigned char*>(q);
    // Most pieces grown or freed are the newest, in the block in use.
    constexpr std::less<const unsigned char*> before;
    if (!blocks_.empty()) {
      const Block& b = blocks_[current_];
      if (!before(p, b.data.get()) && before(p, b.data.get() + b.size)) return true;
    }
    auto it = spans_.upper_bound(p);
    if (it == spans_.begin()) return false;
    --it;
    return std::less<const unsigned char*>{}(p, it->second);
  }
  void next_block(std::size_t need) {
    while (!blocks_.empty() && current_ + 1 < blocks_.size()) {
      ++current_;
      if (blocks_[current_].size >= need) return;
    }
    Block b;
    b.size = std::max(kBlock, need);
    b.data.reset(new unsigned char[b.size]);
    spans_.emplace(b.data.get(), b.data.get() + b.size);
    blocks_.push_back(std::move(b));
    current_ = blocks_.size() - 1;
  }
  std::vector<Block> blocks_;
  std::map<const unsigned char*, const unsigned char*> spans_;  // each block's begin and end
  std::size_t current_ = 0;
  unsigned char* free_[kClasses] = {};  // by size / kAlign: freed pieces, linked through their first bytes
};

thread_local ParseArena parse_arena;

void* arena_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return parse_arena.alloc(count * size, true);
}
void* arena_realloc(void* p, std::size_t n) { return parse_arena.grow(p, n); }
void arena_free(void* p) { parse_arena.release(p); }

cmark_mem arena_mem{arena_calloc, arena_realloc, arena_free};

Alert alert_of(std::string_view marker) {
  if (marker.size() < 4 || !marker.starts_with("[!") || marker.back() != ']') return Alert::None;
  std::string word(marker.substr(2, marker.size() - 3));
  for (char& ch : word) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  if (word == "NOTE") return Alert::Note;
  if (word == "TIP") return Alert::Tip;
  if (word == "IMPORTANT") return Alert::Important;
  if (word == "WARNING") return Alert::Warning;
  if (word == "CAUTION") return Alert::Caution;
  return Alert::None;
}

bool is_line_break(cmark_node* n) {
  cmark_node_type t = cmark_node_get_type(n);
  return t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK;
}

bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A delimiter line: `delim`, then only spaces, tabs or a carriage return.
bool is_delimiter_line(std::string_view line, std::string_view delim) {
  return line.starts_with(delim) && is_blank_line(line.substr(delim.size()));
}

// Where cmark's extension nodes map to; core node types are mapped directly.
enum class ExtKind : std::uint8_t { None, Table, TableHead, TableRow, TableCell, Strikethrough };

ExtKind ext_kind(cmark_node* node) {
  const char* t = cmark_node_get_type_string(node);
  if (!t) return ExtKind::None;
  if (std::strcmp(t, "table") == 0) return ExtKind::Table;
  if (std::strcmp(t, "table_header") == 0) return ExtKind::TableHead;
  if (std::strcmp(t, "table_row") == 0) return ExtKind::TableRow;
  if (std::strcmp(t, "table_cell") == 0) return ExtKind::TableCell;
  if (std::strcmp(t, "strikethrough") == 0) return ExtKind::Strikethrough;
  return ExtKind::None;
}

// Nodes that cmark's iterator enters but never exits.
bool is_leaf(cmark_node_type t) {
  switch (t) {
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_TEXT:
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE:
      return true;
    default:
      return false;
  }
}

// cmark's position of one inline node, before it is mapped to bytes.
struct RawPos {
  std::size_t event = 0;
  int sl = 0, sc = 0, el = 0, ec = 0;
};

// What one thread's parses reuse from one text to the next.
struct Scratch {
  std::vector<std::size_t> starts;
  std::vector<std::size_t> lost, merged;
  std::vector<RawPos> raws;
  std::string masked;
  bool busy = false;
};

// A top-level table that runs on past the end of a piece. The next piece
// is read after a stand-in header of the table's width (the header's text
// has no effect on the rows) and the table's own delimiter line, so its
// rows parse as they would below the rest of the table; the events of
// those two lines are dropped.
struct TableCarry {
  bool active = false;
  std::string prefix;  // the two lines as cmark reads them
  std::size_t header_line = 0, delimiter_line = 0;  // their starts in the text
  std::size_t start = 0, end = 0;  // the table's range so far
  std::size_t start_event = SIZE_MAX;  // its Start event, when the events are kept
};

// ---- Link reference definitions across pieces
//
// A text cut into pieces resolves its reference links as one tree would:
// a first pass reads the block structure alone, piece by piece, for the
// page's first definition of every label; then each piece's parser is
// handed, before it reads a line, those of the labels the piece may use.

// A label as cmark keys it: case folded, trimmed, inner white space one
// space. Empty when cmark would have no key for it.
bool is_cmark_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void label_key(std::string_view raw, std::string& key) {
  key.clear();
  bool ascii = true;
  for (char c : raw) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string folded;
  std::string_view from = raw;
  if (!ascii) {
    cmark_strbuf buf;
    cmark_strbuf_init(cmark_get_default_mem_allocator(), &buf, 0);
    cmark_utf8proc_case_fold(&buf, reinterpret_cast<const std::uint8_t*>(raw.data()),
                             static_cast<bufsize_t>(raw.size()));
    folded.assign(reinterpret_cast<const char*>(buf.ptr), static_cast<std::size_t>(buf.size));
    cmark_strbuf_free(&buf);
    from = folded;
  }
  bool space = false;
  for (char ch : from) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The parser reads a NUL byte as a space.
    if (is_cmark_space(c) || c == 0) {
      space = true;
      continue;
    }
    if (space && !key.empty()) key += ' ';
    space = false;
    key += ascii && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  }
}

bool is_escaped(std::string_view t, std::size_t at) {
  std::size_t n = 0;
  while (at > n && t[at - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

// The label a "]" at `close` ends: the bytes after the nearest unescaped
// "[" before it, when no unescaped "]" comes between (a label holds no
// bracket that is not escaped). Nothing when there is none within reach
// of cmark's longest label.
std::optional<std::size_t> label_open(std::string_view t, std::size_t close, std::size_t floor) {
  constexpr std::size_t kReach = 1001;
  const std::size_t stop = close > floor + kReach ? close - kReach : floor;
  for (std::size_t i = close; i > stop;) {
    --i;
    if ((t[i] == '[' || t[i] == ']') && !is_escaped(t, i)) {
      if (t[i] == ']') return std::nullopt;
      return i;
    }
  }
  return std::nullopt;
}

// The keys a label written as `raw` may have where cmark reads it: the
// lines after its first lose the block quote markers and indent before
// them, and in a table cell "\|" is "|". False when a line's start cannot
// be told apart from its text: a ">" after four columns of white space is
// text there, not a marker.
bool label_keys(std::string_view raw, std::string& key, std::string& piped) {
  std::string content;
  const std::string_view* use = &raw;
  std::string_view view;
  if (raw.find_first_of("\n\r") != std::string_view::npos) {
    content.reserve(raw.size());
    bool line_start = false;
    int columns = 0;
    for (char c : raw) {
      if (c == '\n' || c == '\r') {
        content += ' ';
        line_start = true;
        columns = 0;
        continue;
      }
      if (line_start) {
        if (c == ' ') {
          ++columns;
          continue;
        }
        if (c == '\t') {
          columns += 4;
          continue;
        }
        if (c == '>') {
          if (columns >= 4) return false;
          columns = 0;
          continue;
        }
        line_start = false;
        content += ' ';
      }
      content += c;
    }
    view = content;
    use = &view;
  }
  label_key(*use, key);
  piped.clear();
  if (use->find("\\|") != std::string_view::npos) {
    std::string un;
    for (std::size_t i = 0; i < use->size(); ++i) {
      if ((*use)[i] == '\\' && i + 1 < use->size() && (*use)[i + 1] == '|') continue;
      un += (*use)[i];
    }
    label_key(un, piped);
    if (piped == key) piped.clear();
  }
  return true;
}

struct LinkDef {
  std::string url, title;
  std::size_t given_to = 0;  // the last piece handed it, counted from 1
};

struct LinkDefs {
  bool active = false;
  // By key: the page's first definition, once a piece has read it.
  std::unordered_map<std::string, LinkDef> known;
  // Handed to the piece being parsed, and what it read.
  std::vector<std::pair<const std::string*, const LinkDef*>> given;
  std::vector<std::pair<std::string, LinkDef>> read;
  std::size_t pieces = 0;

  // Whether every possible definition ("]:" after a label) can be keyed
  // for sure; `notes` counts those whose label starts with "^".
  static bool all_keyed(std::string_view text, std::size_t from, std::size_t& notes) {
    std::string key, piped;
    notes = 0;
    for (std::size_t p = text.find("]:", from); p != std::string_view::npos; p = text.find("]:", p + 2)) {
      if (is_escaped(text, p)) continue;
      const auto open = label_open(text, p, from);
      if (!open) continue;
      const std::string_view raw = text.substr(*open + 1, p - *open - 1);
      if (!label_keys(raw, key, piped)) return false;
      if (raw.starts_with('^')) ++notes;
    }
    return true;
  }

  // Sets `given` to the definitions the labels of the piece from `begin`
  // to `end` may use; false when one cannot be keyed for sure.
  bool give_used(std::string_view text, std::size_t begin, std::size_t end) {
    given.clear();
    ++pieces;
    std::string key, piped;
    const auto give = [&](const std::string& k) {
      auto it = known.find(k);
      if (it == known.end() || it->second.given_to == pieces) return;
      it->second.given_to = pieces;
      given.emplace_back(&it->first, &it->second);
    };
    text = text.substr(0, end);
    for (std::size_t p = text.find(']', begin); p != std::string_view::npos; p = text.find(']', p + 1)) {
      if (is_escaped(text, p)) continue;
      const auto open = label_open(text, p, begin);
      if (!open || *open + 1 == p) continue;
      if (!label_keys(text.substr(*open + 1, p - *open - 1), key, piped)) return false;
      if (!key.empty()) give(key);
      if (!piped.empty()) give(piped);
    }
    return true;
  }

  // Keeps what a piece read; a label defined before stays as it was.
  void keep_read() {
    for (auto& [key, def] : read) known.emplace(std::move(key), std::move(def));
    read.clear();
  }
};

// `e` with its text and title copied into `pool`, for an event that
// outlives the pool its texts are in.
Event with_texts_in(Document::Pool& pool, const Event& e) {
  Event c = e;
  const std::size_t n = e.text.size() + e.title_size;
  if (n > 0) {
    char* p = pool.take(n);
    std::memcpy(p, e.text.data(), n);
    c.text = std::string_view(p, e.text.size());
  }
  return c;
}

// Footnotes across pieces. One tree numbers the notes in the order of
// their first references and writes the referenced definitions at its end.
// In pieces: the first pass finds every definition; a piece is parsed
// with, after its own lines, a stand-in definition of each note it uses
// that another piece defines, and a reference to each note it defines (so
// that none is dropped); the references are numbered again across the
// pieces and the definitions held back for the end of the text, where one
// tree has them (a label's later definitions go, as one tree drops them).
// A reference inside a definition keeps the text whole.
struct NoteDefs {
  bool active = false;
  struct Note {
    std::string label;   // as written
    std::size_t at = 0;  // where its definition's line starts
  };
  std::unordered_map<std::string, Note> by_key;
  std::unordered_map<std::string, std::size_t> number;  // by key, from 1
  std::vector<std::string> numbered;                     // keys by number
  std::unordered_map<std::string, std::vector<Event>> held;
  Document::Pool pool;  // the texts of the held events
  std::string after;    // the lines the current piece is read with after its own

  // The lines read after the piece from `begin` to `end` of `text`.
  void prepare(std::string_view text, std::size_t begin, std::size_t end) {
    after.clear();
    std::unordered_set<std::string> stood_in;
    std::string key;
    // Searches stop at the piece's end.
    const std::string_view piece = text.substr(0, end);
    for (std::size_t p = piece.find("[^", begin); p != std::string_view::npos; p = piece.find("[^", p + 2)) {
      const std::size_t q = piece.find_first_of("[]", p + 1);
      if (q == std::string_view::npos || piece[q] != ']') continue;
      label_key(text.substr(p + 2, q - p - 2), key);
      auto it = by_key.find(key);
      if (it == by_key.end() || (it->second.at >= begin && it->second.at < end)) continue;
      if (stood_in.insert(key).second) after += "[^" + it->second.label + "]: x\n\n";
    }
    for (const auto& [k, note] : by_key)
      if (note.at >= begin && note.at < end) after += "[^" + note.label + "]\n\n";
  }

  // Stores `e` and its texts for the end of the text.
  void hold(std::vector<Event>& into, const Event& e) { into.push_back(with_texts_in(pool, e)); }
};

// Hands `defs.given` to a parser that has read nothing yet: they come
// first in its map, so they win over the piece's own, as the page's
// first definitions do in one tree.
void give_definitions(cmark_parser* parser, LinkDefs& defs) {
  cmark_map* map = parser->refmap;
  cmark_mem* mem = parser->mem;
  for (const auto& [key, def] : defs.given) {
    auto* ref = static_cast<cmark_reference*>(mem->calloc(1, sizeof(cmark_reference)));
    auto* label = static_cast<unsigned char*>(mem->calloc(key->size() + 1, 1));
    std::memcpy(label, key->data(), key->size());
    ref->entry.label = label;
    // Not owned (alloc 0): the texts outlive the parser.
    ref->url = cmark_chunk{reinterpret_cast<unsigned char*>(const_cast<char*>(def->url.data())),
                           static_cast<bufsize_t>(def->url.size()), 0};
    ref->title = cmark_chunk{reinterpret_cast<unsigned char*>(const_cast<char*>(def->title.data())),
                             static_cast<bufsize_t>(def->title.size()), 0};
    ref->entry.age = map->size;
    ref->entry.next = map->refs;
    map->refs = &ref->entry;
    ++map->size;
  }
}

// The definitions the parser's own lines made, the first of each label;
// read after the piece's last line (a blank one) has closed every
// paragraph, before the end of the parse drops the map.
void read_definitions(cmark_parser* parser, LinkDefs& defs) {
  const unsigned given = static_cast<unsigned>(defs.given.size());
  std::unordered_map<std::string_view, const cmark_reference*> first;
  for (cmark_map_entry* e = parser->refmap->refs; e; e = e->next) {
    if (e->age < given) continue;
    const auto* ref = reinterpret_cast<const cmark_reference*>(e);
    auto [it, fresh] = first.emplace(reinterpret_cast<const char*>(e->label), ref);
    if (!fresh && e->age < it->second->entry.age) it->second = ref;
  }
  defs.read.clear();
  for (const auto& [key, ref] : first) {
    LinkDef d;
    if (ref->url.len > 0) d.url.assign(reinterpret_cast<const char*>(ref->url.data), static_cast<std::size_t>(ref->url.len));
    if (ref->title.len > 0)
      d.title.assign(reinterpret_cast<const char*>(ref->title.data), static_cast<std::size_t>(ref->title.len));
    defs.read.emplace_back(std::string(key), std::move(d));
  }
}

class Builder {
 public:
  // Appends to `events` and `pool` the events of the piece of `src` from
  // `base` to its end; offsets are into `src`. With `carry` active, the
  // piece goes on with the table it holds.
  // With `defs`, the parser is given `defs->given` (read_definitions_only
  // fills `defs->read` instead); with `notes`, it reads `notes->after`
  // after the piece (the first pass gathers `notes->by_key`).
  Builder(std::string_view src, std::size_t base, const Options& options, Scratch& scratch,
          std::vector<Event>& events, Document::Pool& pool, const TableCarry& carry, LinkDefs* defs = nullptr,
          NoteDefs* notes = nullptr)
      : defs_(defs),
        notes_(notes),
        src_(src),
        base_(base),
        options_(options),
        starts_(scratch.starts),
        events_(events),
        pool_(pool),
        lost_(scratch.lost),
        merged_(scratch.merged),
        masked_(scratch.masked),
        carry_(carry) {
    starts_.clear();
    inl_.raws.swap(scratch.raws);
    inl_.raws.clear();
    raws_home_ = &scratch.raws;
    if (carry_.active) {
      starts_.push_back(carry_.header_line);
      starts_.push_back(carry_.delimiter_line);
    }
    starts_.push_back(base);
    // A line ends at a line feed, or at a carriage return not followed by
    // one, as cmark ends it. Both are looked for byte-wise fast (memchr),
    // and taken in text order.
    constexpr std::size_t npos = std::string_view::npos;
    std::size_t lf = src.find('\n', base), cr = src.find('\r', base);
    while (lf != npos || cr != npos) {
      if (cr < lf) {
        if (cr + 1 != lf) starts_.push_back(cr + 1);  // a CR before an LF is the LF's line end
        cr = src.find('\r', cr + 1);
      } else {
        starts_.push_back(lf + 1);
        lf = src.find('\n', lf + 1);
      }
    }
  }
  ~Builder() { inl_.raws.swap(*raws_home_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Walks the text; the events' texts are set from the pool by the caller.
  // A piece that is not the last is refused, with nothing walked, when its
  // last block may run on into the text after it (Longer), or when it was
  // cut between two lines of a table and does not end in one (NotInTable);
  // a piece whose ranges depend on where it ends is refused after its walk
  // (Whole).
  enum class Outcome { Done, Longer, NotInTable, Whole };
  Outcome run(bool in_pieces, bool last_piece, bool row_cut);
  // Only the block structure, for the link definitions the piece holds
  // (into `defs->read`): Done, or Longer as run() would refuse it.
  Outcome read_definitions_only(bool last_piece);
  std::size_t push_metadata_block();
  std::string_view cmark_input(std::size_t meta_end);
  void walk(cmark_node* doc);
  bool has_table() const { return has_table_; }
  // After Done: the table the next piece goes on with, if any.
  const TableCarry& next_carry() const { return next_carry_; }

 private:
  std::size_t line_count() const { return starts_.size(); }
  std::size_t line_start(std::size_t line) const {  // 1-based; past the end gives the text size
    if (line < 1) return 0;
    return line <= starts_.size() ? starts_[line - 1] : src_.size();
  }
  // Offset of the line feed ending `line`, or the text size on the last line.
  std::size_t line_end(std::size_t line) const {
    return line < starts_.size() ? starts_[line] - 1 : src_.size();
  }
  std::size_t line_of(std::size_t offset) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
  }
  // A cmark position (1-based line and byte column) as an offset.
  std::size_t offset(int line, int col) const {
    if (line < 1) return 0;
    std::size_t base = line_start(static_cast<std::size_t>(line));
    std::size_t off = base + static_cast<std::size_t>(std::max(col, 1)) - 1;
    return std::min(off, src_.size());
  }
  // cmark's inclusive end position as an exclusive offset; column 0 means
  // "through the line feed of the line before".
  std::size_t end_offset(int line, int col) const {
    if (line < 1) return 0;
    std::size_t base = line_start(static_cast<std::size_t>(line));
    return std::min(base + static_cast<std::size_t>(std::max(col, 0)), src_.size());
  }

  // An event copied from another gets only the texts given here.
  std::size_t push(Event e, std::string_view text = {}, std::string_view title = {}) {
    e.text = {};
    e.title_size = 0;
    if (!text.empty() || !title.empty()) {
      title = title.substr(0, UINT32_MAX);
      char* p = pool_.take(text.size() + title.size());
      if (!text.empty()) std::memcpy(p, text.data(), text.size());
      if (!title.empty()) std::memcpy(p + text.size(), title.data(), title.size());
      e.text = std::string_view(p, text.size());
      e.title_size = static_cast<std::uint32_t>(title.size());
    }
    events_.push_back(e);
    return events_.size() - 1;
  }

  void block_range(cmark_node* node, Event& e, bool trim_end) {
    if (cmark_node_get_start_line(node) < 1) unsteady_ = true;
    e.start = offset(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
    e.end = end_offset(cmark_node_get_end_line(node), cmark_node_get_end_column(node));
    if (trim_end) {
      while (e.end > e.start && std::strchr(" \t\r\n", src_[e.end - 1]) && src_[e.end - 1] != '\0') --e.end;
    }
    if (e.end < e.start) e.end = e.start;
  }

  void enter(cmark_node* node);
  void enter_footnote_definition(cmark_node* node, Event e);
  void enter_paragraph(cmark_node* node, Event e);
  void enter_extension(cmark_node* node, Event e);
  void open_inline_block(std::size_t event, bool single_line, bool setext);
  void close_inline_block();
  void inline_event(cmark_node* node, Event e, std::string_view text = {}, std::string_view title = {});
  void html_block(cmark_node* node);
  // Whether the last line of a fenced block is its closing fence.
  bool fence_closed(const Event& block, char fence_char, std::size_t fence_len) const {
    if (block.end <= block.start) return false;
    std::size_t line = line_of(block.end - 1);
    if (line <= line_of(block.start)) return false;
    std::size_t p = line_start(line), stop = line_end(line);
    while (p < stop && (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '>')) ++p;
    std::size_t run = 0;
    while (p < stop && src_[p] == fence_char) ++p, ++run;
    if (run < fence_len) return false;
    while (p < stop && (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '\r')) ++p;
    return p == stop;
  }
  void code_block(cmark_node* node);

  // Tree changes made before the walk: alert markers taken out, definition
  // lists planned.
  void prepare(cmark_node* doc);
  void mark_alert(cmark_node* quote);
  void plan_definition_list(cmark_node* para);
  // Where the content of a source line begins, after indentation and ">".
  std::size_t content_start(std::size_t line) const {
    std::size_t p = line_start(line), stop = line_end(line);
    while (p < stop && (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '>')) ++p;
    return p;
  }
  std::size_t trimmed_line_end(std::size_t line) const {
    std::size_t e = line_end(line);
    while (e > line_start(line) && (src_[e - 1] == '\r' || src_[e - 1] == ' ' || src_[e - 1] == '\t')) --e;
    return e;
  }
  // Whether some line's content starts with ":" and a blank or its end,
  // as a definition does.
  bool has_definition_line() const {
    for (std::size_t line = 1; line <= line_count(); ++line) {
      const std::size_t p = content_start(line), stop = line_end(line);
      if (p < stop && src_[p] == ':' && (p + 1 == stop || src_[p + 1] == ' ' || src_[p + 1] == '\t')) return true;
    }
    return false;
  }
  void take_heading_attributes(std::size_t heading);
  bool finish_carried_table(std::size_t first, bool goes_on);
  bool hold_table_open(std::size_t first, bool starts_here);
  void locate_math(Event& e);
  void text_event(cmark_node* node, Event e);
  void definition_break(cmark_node* node, std::size_t def_line);

  LinkDefs* defs_;
  NoteDefs* notes_;
  std::string_view src_;
  std::size_t base_ = 0;
  const Options& options_;
  std::vector<std::size_t>& starts_;
  std::vector<Event>& events_;
  Document::Pool& pool_;
  std::vector<std::size_t>& lost_;
  std::vector<std::size_t>& merged_;
  std::string& masked_;
  const TableCarry& carry_;
  TableCarry next_carry_;
  std::vector<RawPos>* raws_home_ = nullptr;
  bool has_table_ = false;
  // A block whose position cmark lost, or math whose closer was looked for
  // to the end of the text: ranges that depend on where the text ends.
  bool unsteady_ = false;
  const std::uint8_t* table_aligns_ = nullptr;  // of the table being walked
  unsigned table_columns_ = 0, cell_index_ = 0;

  std::unordered_map<cmark_node*, Alert> alerts_;
  std::unordered_set<cmark_node*> alert_paragraphs_;  // their first line was the marker
  std::unordered_set<cmark_node*> definition_lists_;
  std::unordered_map<cmark_node*, std::size_t> definition_breaks_;  // break -> line of the ": "
  std::size_t section_ = 0;       // the open title or definition of a definition list
  int strip_colon_ = 0;           // 1: the next text starts a definition; 2: only its blanks are left

  // The paragraph, heading or table cell whose inlines are being collected.
  struct InlineBlock {
    bool open = false;
    bool single_line = false;  // positions need no per-line correction
    std::size_t block_start = 0;
    std::size_t start_line = 0, start_col = 0;
    std::size_t content_last = 0;  // last line holding inline content
    std::vector<RawPos> raws;
  } inl_;
};

void Builder::open_inline_block(std::size_t event, bool single_line, bool setext) {
  const Event& e = events_[event];
  inl_.open = true;
  inl_.single_line = single_line;
  inl_.block_start = e.start;
  inl_.start_line = line_of(e.start);
  inl_.start_col = e.start - line_start(inl_.start_line) + 1;
  std::size_t last = e.end > e.start ? line_of(e.end - 1) : inl_.start_line;
  if (setext && last > inl_.start_line) --last;  // the underline holds no inlines
  inl_.content_last = last;
  inl_.raws.clear();
}

// cmark reports inline columns as if every line of a paragraph began where
// its first line does, and counts lines from the paragraph start even when
// link reference definitions at its top were taken out. Both are undone
// here: lines are shifted so that the last inline sits on the block's last
// content line, and columns of continuation lines are moved to where the
// line's content really begins (after indentation and ">" markers).
void Builder::close_inline_block() {
  if (!inl_.open) return;
  inl_.open = false;
  // cmark does not count the line a backslash hard break ends: the inlines
  // after it keep the break's line, with columns running on from it, until
  // the next line it does count. Each raw gets the lines lost before it and
  // how many of them run into its own (reported) line.
  const std::size_t n = inl_.raws.size();
  lost_.assign(n, 0);
  merged_.assign(n, 0);
  std::vector<std::size_t>& lost = lost_;
  std::vector<std::size_t>& merged = merged_;
  {
    std::size_t deficit = 0, chain = 0;
    bool after_break = false;
    int last_line = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const RawPos& r = inl_.raws[i];
      const EventKind kind = events_[r.event].kind;
      const bool is_break = kind == EventKind::HardBreak || kind == EventKind::SoftBreak;
      if (!is_break && r.sl > 0) {
        if (after_break && last_line > 0) {
          if (r.sl <= last_line) ++deficit;
          else chain = deficit;
        }
        after_break = false;
        last_line = std::max(last_line, r.el);
      }
      after_break = after_break || is_break;
      lost[i] = deficit;
      merged[i] = deficit - chain;
    }
  }
  int max_line = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const RawPos& r = inl_.raws[i];
    if (r.sl <= 0) continue;
    max_line = std::max({max_line, r.sl + static_cast<int>(lost[i]), r.el + static_cast<int>(lost[i])});
  }
  std::size_t shift = 0;
  if (max_line > 0 && inl_.content_last > static_cast<std::size_t>(max_line)) {
    shift = inl_.content_last - static_cast<std::size_t>(max_line);
  }
  // Where a line's inline content begins, as cmark counts columns on it.
  auto content_start = [&](std::size_t line) {
    if (line == inl_.start_line) return inl_.block_start;
    std::size_t p = line_start(line), stop = line_end(line);
    while (p < stop && (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '>')) ++p;
    return p;
  };
  // The columns cmark ran on through the `count` lines before `line`.
  auto run_on = [&](std::size_t line, std::size_t count) -> long {
    long cols = 0;
    for (std::size_t l = line - std::min(count, line - 1); l < line; ++l) {
      cols += static_cast<long>(line_end(l) - content_start(l)) + 1;
    }
    return cols;
  };
  auto map = [&](int raw_line, int rcol, bool is_end, std::size_t lines_lost, std::size_t lines_merged) -> std::size_t {
    const int rline = raw_line + static_cast<int>(lines_lost);
    std::size_t line = static_cast<std::size_t>(rline) + shift;
    if (line > line_count()) line = line_count();
    long delta = 0;
    if (lines_merged > 0) delta = -run_on(line, lines_merged);
    const bool first_line = static_cast<std::size_t>(rline) == inl_.start_line && shift == 0;
    if (!inl_.single_line && !first_line) {
      delta += static_cast<long>(content_start(line) - line_start(line) + 1) - static_cast<long>(inl_.start_col);
    }
    long col = static_cast<long>(rcol) + delta + (is_end ? 1 : 0) - 1;
    std::size_t base = line_start(line);
    std::size_t off = base + static_cast<std::size_t>(std::max(col, 0L));
    return std::min(off, std::max(base, line_end(line) + (line < line_count() ? 1 : 0)));
  };
  std::size_t prev_end = inl_.block_start;
  for (std::size_t i = 0; i < n; ++i) {
    const RawPos& r = inl_.raws[i];
    Event& e = events_[r.event];
    if (r.sl <= 0) {
      e.start = e.end = prev_end;
      if (e.kind == EventKind::InlineMath || e.kind == EventKind::DisplayMath) {
        locate_math(e);
        prev_end = e.end;
      }
      continue;
    }
    e.start = map(r.sl, r.sc, false, lost[i], merged[i]);
    e.end = std::max(e.start, map(r.el, r.ec, true, lost[i], merged[i]));
    if (e.kind == EventKind::Code) {
      if (e.start > 0 && src_[e.start - 1] == '`') {
        while (e.start > 0 && src_[e.start - 1] == '`') --e.start;
        while (e.end < src_.size() && src_[e.end] == '`') ++e.end;
      } else {
        // The position did not land on the span: cover its whole lines.
        e.start = line_start(static_cast<std::size_t>(r.sl) + lost[i] + shift);
        e.end = std::min(src_.size(), line_end(static_cast<std::size_t>(r.el) + lost[i] + shift));
      }
    } else if (e.kind == EventKind::InlineHtml) {
      if (e.start >= src_.size() || src_[e.start] != '<') {
        e.start = line_start(static_cast<std::size_t>(r.sl) + lost[i] + shift);
        e.end = std::min(src_.size(), line_end(static_cast<std::size_t>(r.el) + lost[i] + shift));
      } else if (e.end < src_.size() && src_[e.end - 1] != '>' && src_[e.end] == '>') {
        ++e.end;  // cmark ends an element that spans lines one byte early
      }
    }
    prev_end = e.end;
  }
}

// cmark gives the nodes of extensions no source position: a math span
// starts at the first dollar after the inline before it and ends after
// its closer, found in the source by the same rule as in the chunk.
void Builder::locate_math(Event& e) {
  const bool display = e.kind == EventKind::DisplayMath;
  const std::size_t p = src_.find('$', e.start);
  if (p == std::string_view::npos) {
    unsteady_ = true;
    return;
  }
  const long delims = display ? 2 : 1;
  const auto* d = reinterpret_cast<const unsigned char*>(src_.data());
  long close = find_math_close(d, static_cast<long>(src_.size()), static_cast<long>(p) + delims - 1, display);
  if (close < 0) unsteady_ = true;
  e.start = p;
  e.end = close < 0 ? std::min(src_.size(), p + static_cast<std::size_t>(delims))
                    : static_cast<std::size_t>(close + delims);
}

void Builder::text_event(cmark_node* node, Event e) {
  const char* lit = cmark_node_get_literal(node);
  std::string_view text = lit ? std::string_view(lit) : std::string_view();
  std::size_t cut = 0;
  if (strip_colon_ == 1 && text.starts_with(':')) cut = 1;
  if (strip_colon_) {
    while (cut < text.size() && (text[cut] == ' ' || text[cut] == '\t')) ++cut;
    strip_colon_ = cut == text.size() ? 2 : 0;
  }
  if (cut == text.size() && cut > 0) return;
  inline_event(node, e, text.substr(cut));
  if (cut && inl_.open) inl_.raws.back().sc += static_cast<int>(cut);
}

// A line of a definition list's paragraph that starts a definition: the
// title or definition before it ends and a definition starts at the ":".
void Builder::definition_break(cmark_node*, std::size_t def_line) {
  events_[section_].end = std::max(events_[section_].start, trimmed_line_end(def_line - 1));
  Event end = events_[section_];
  end.kind = EventKind::End;
  push(end);
  Event d = events_[section_];
  d.tag = Tag::DefinitionListDefinition;
  d.start = content_start(def_line);
  section_ = push(d);
  strip_colon_ = 1;
}

// "Heading {#id .class}": the block is taken off the heading's last text,
// with the blanks before it, and kept as the start event's title.
void Builder::take_heading_attributes(std::size_t heading) {
  if (events_.size() <= heading + 1) return;
  std::size_t last = events_.size() - 1;
  if (events_[last].kind != EventKind::Text) return;
  std::string_view text = events_[last].text;
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  if (end == 0 || text[end - 1] != '}') return;
  std::size_t open = text.rfind('{', end - 1);
  if (open == std::string_view::npos) return;
  std::string_view inner = text.substr(open + 1, end - 1 - open - 1);
  if (inner.find('}') != std::string_view::npos) return;
  std::size_t keep = open;
  while (keep > 0 && (text[keep - 1] == ' ' || text[keep - 1] == '\t')) --keep;
  std::size_t removed = text.size() - keep;
  Event& e = events_[last];
  e.end = e.end >= e.start + removed ? e.end - removed : e.start;
  e.text = text.substr(0, keep);
  // The title is the block's bytes where they lie in the pool.
  Event& head = events_[heading];
  head.text = std::string_view(inner.data(), 0);
  head.title_size = static_cast<std::uint32_t>(std::min<std::size_t>(inner.size(), UINT32_MAX));
  if (keep == 0) events_.pop_back();
}

void Builder::mark_alert(cmark_node* quote) {
  cmark_node* para = cmark_node_first_child(quote);
  if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) return;
  const int line = cmark_node_get_start_line(para);
  if (line < 1 || static_cast<std::size_t>(line) > line_count()) return;
  std::size_t from = offset(line, cmark_node_get_start_column(para));
  std::size_t to = trimmed_line_end(static_cast<std::size_t>(line));
  if (from >= to) return;
  Alert kind = alert_of(src_.substr(from, to - from));
  if (kind == Alert::None) return;
  alerts_[quote] = kind;
  for (cmark_node* c = cmark_node_first_child(para); c;) {
    cmark_node* next = cmark_node_next(c);
    bool brk = is_line_break(c);
    cmark_node_free(c);
    c = brk ? nullptr : next;
  }
  if (cmark_node_first_child(para)) {
    alert_paragraphs_.insert(para);
  } else {
    cmark_node_free(para);
  }
}

// The lines of a paragraph are told apart by its line breaks; a break
// inside emphasis or a link would cut that apart, so such a paragraph
// stays a paragraph. The paragraph's last line is its end line; counting
// back from it skips any link reference definitions cmark took off its top.
void Builder::plan_definition_list(cmark_node* para) {
  std::vector<cmark_node*> breaks;
  for (cmark_node* c = cmark_node_first_child(para); c; c = cmark_node_next(c)) {
    if (is_line_break(c)) breaks.push_back(c);
  }
  if (breaks.empty()) return;
  const long end_line = cmark_node_get_end_line(para);
  const long first_line = end_line - static_cast<long>(breaks.size());
  if (first_line < 1 || static_cast<std::size_t>(end_line) > line_count()) return;
  std::vector<std::pair<cmark_node*, std::size_t>> found;
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    std::size_t line = static_cast<std::size_t>(first_line) + i + 1;
    std::size_t p = content_start(line), stop = line_end(line);
    if (p < stop && src_[p] == ':' && (p + 1 == stop || src_[p + 1] == ' ' || src_[p + 1] == '\t')) {
      found.emplace_back(breaks[i], line);
    }
  }
  if (found.empty()) return;
  // The walk over the paragraph's inlines comes last: most paragraphs have
  // no ": " line and never need it.
  std::size_t all = 0;
  cmark_iter* it = cmark_iter_new(para);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    if (ev == CMARK_EVENT_ENTER && is_line_break(cmark_iter_get_node(it))) ++all;
  }
  cmark_iter_free(it);
  if (all != breaks.size()) return;
  for (const auto& [brk, line] : found) definition_breaks_[brk] = line;
  definition_lists_.insert(para);
}

void Builder::prepare(cmark_node* doc) {
  // Block quotes and paragraphs sit only among blocks, so the walk never
  // enters the inlines of a paragraph or a cell: most of a large tree.
  auto collect = [&](cmark_node_type type) {
    std::vector<cmark_node*> found;
    std::vector<cmark_node*> after;  // where to go on once a block's children are done
    cmark_node* n = cmark_node_first_child(doc);
    while (n) {
      if (cmark_node_get_type(n) == type) found.push_back(n);
      cmark_node* child = cmark_node_first_child(n);
      if (child && (cmark_node_get_type(child) & CMARK_NODE_TYPE_MASK) != CMARK_NODE_TYPE_INLINE) {
        after.push_back(cmark_node_next(n));
        n = child;
        continue;
      }
      n = cmark_node_next(n);
      while (!n && !after.empty()) {
        n = after.back();
        after.pop_back();
      }
    }
    return found;
  };
  // Each walk of a large tree costs as much as a parse step, so a text
  // that cannot hold an alert marker or a ": " line is not walked for it.
  // Alerts first: taking a marker out may remove a paragraph.
  if (options_.alerts && src_.substr(base_).find("[!") != std::string_view::npos) {
    for (cmark_node* q : collect(CMARK_NODE_BLOCK_QUOTE)) mark_alert(q);
  }
  if (options_.definition_lists && has_definition_line()) {
    for (cmark_node* p : collect(CMARK_NODE_PARAGRAPH)) {
      if (!alert_paragraphs_.count(p)) plan_definition_list(p);
    }
  }
}

void Builder::inline_event(cmark_node* node, Event e, std::string_view text, std::string_view title) {
  std::size_t idx = push(e, text, title);
  if (inl_.open) {
    inl_.raws.push_back(RawPos{idx, cmark_node_get_start_line(node), cmark_node_get_start_column(node),
                               cmark_node_get_end_line(node), cmark_node_get_end_column(node)});
  }
}

void Builder::html_block(cmark_node* node) {
  Event start;
  start.kind = EventKind::Start;
  start.tag = Tag::HtmlBlock;
  block_range(node, start, false);
  std::size_t first = push(start);
  const char* lit = cmark_node_get_literal(node);
  std::string_view text = lit ? std::string_view(lit) : std::string_view();
  std::size_t line = static_cast<std::size_t>(std::max(cmark_node_get_start_line(node), 1));
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    bool has_nl = nl != std::string_view::npos;
    std::string_view piece = text.substr(pos, (has_nl ? nl + 1 : text.size()) - pos);
    std::size_t content_len = piece.size() - (has_nl ? 1 : 0);
    pos += piece.size();
    Event e;
    e.kind = EventKind::Html;
    std::size_t ls = line_start(line), le = line_end(line);
    std::size_t content_end = le;
    if (content_end > ls && content_end < src_.size() && src_[content_end - 1] == '\r') --content_end;
    if (content_end > ls && content_end == src_.size() && src_[content_end - 1] == '\r') --content_end;
    e.start = content_end >= ls + content_len ? content_end - content_len : ls;
    e.end = has_nl ? std::min(src_.size(), le + 1) : content_end;
    if (e.end < e.start) e.end = e.start;
    push(e, piece);
    ++line;
  }
  // cmark ends a multi-line HTML block on its first line.
  if (events_.back().kind == EventKind::Html) {
    std::size_t last = events_.back().end;
    if (last > start.start && src_[last - 1] == '\n') --last;
    if (last > start.start && src_[last - 1] == '\r') --last;
    events_[first].end = std::max(events_[first].end, last);
  }
  Event end = events_[first];
  end.kind = EventKind::End;
  push(end);
}

void Builder::code_block(cmark_node* node) {
  Event start;
  start.kind = EventKind::Start;
  start.tag = Tag::CodeBlock;
  block_range(node, start, false);
  int fence_len = 0, fence_off = 0;
  char fence_char = 0;
  start.fenced = cmark_node_get_fenced(node, &fence_len, &fence_off, &fence_char) != 0 && fence_len > 0;
  const char* info = cmark_node_get_fence_info(node);
  const char* lit = cmark_node_get_literal(node);
  if (start.fenced && !fence_closed(start, fence_char, static_cast<std::size_t>(fence_len))) {
    // cmark ends a fence that is never closed at its last non-blank line;
    // it runs on over the blank lines its text holds.
    std::size_t lines = 0;
    for (const char* c = lit; c && *c; ++c) lines += *c == '\n';
    std::size_t first_line = line_of(start.start);
    start.end = std::max(start.end, line_start(first_line + lines + 1));
  }
  push(start, start.fenced && info ? std::string_view(info) : std::string_view());
  if (lit && *lit) {
    Event t;
    t.kind = EventKind::Text;
    t.start = start.fenced ? std::min(start.end, line_end(line_of(start.start)) + 1) : start.start;
    t.end = start.end;
    push(t, lit);
  }
  Event end = start;
  end.kind = EventKind::End;
  push(end);
}

// A footnote definition's start, with its label.
void Builder::enter_footnote_definition(cmark_node* node, Event e) {
  e.tag = Tag::FootnoteDefinition;
  block_range(node, e, true);
  const char* label = cmark_node_get_literal(node);
  std::string_view text = label ? std::string_view(label) : std::string_view();
  if (text.empty()) {
    // cmark hands out no literal for a definition, and its position
    // starts at the content: the label is read from the "[^label]:"
    // before it on its line.
    const std::size_t line = src_.rfind('\n', e.start == 0 ? 0 : e.start - 1);
    const std::size_t from = line == std::string_view::npos || e.start == 0 ? 0 : line + 1;
    std::string_view head = src_.substr(from, e.start - from);
    const std::size_t open = head.find("[^");
    const std::size_t close = open == std::string_view::npos ? open : head.find("]:", open);
    if (close != std::string_view::npos) {
      text = head.substr(open + 2, close - open - 2);
      e.start = from + open;
    }
  }
  push(e, text);
}

// A paragraph's start, or a definition list's and its first title where
// the paragraph holds ": " lines.
void Builder::enter_paragraph(cmark_node* node, Event e) {
  if (definition_lists_.count(node)) {
    e.tag = Tag::DefinitionList;
    block_range(node, e, false);
    push(e);
    e.tag = Tag::DefinitionListTitle;
    section_ = push(e);
    open_inline_block(section_, false, false);
    return;
  }
  e.tag = Tag::Paragraph;
  block_range(node, e, false);
  std::size_t idx = push(e);
  open_inline_block(idx, false, false);
  if (alert_paragraphs_.count(node)) {
    // The marker line went; the paragraph starts on the line after it.
    std::size_t next = line_of(events_[idx].start) + 1;
    if (next <= line_count()) events_[idx].start = std::min(events_[idx].end, content_start(next));
  }
}

// The start of a node an extension adds: tables, their rows and cells,
// strikethrough.
void Builder::enter_extension(cmark_node* node, Event e) {
  switch (ext_kind(node)) {
    case ExtKind::Table:
      has_table_ = true;
      table_aligns_ = cmark_gfm_extensions_get_table_alignments(node);
      table_columns_ = cmark_gfm_extensions_get_table_columns(node);
      e.tag = Tag::Table;
      block_range(node, e, true);
      push(e);
      return;
    case ExtKind::TableHead:
    case ExtKind::TableRow:
      cell_index_ = 0;
      e.tag = ext_kind(node) == ExtKind::TableHead ? Tag::TableHead : Tag::TableRow;
      block_range(node, e, true);
      push(e);
      return;
    case ExtKind::TableCell:
      e.tag = Tag::TableCell;
      if (table_aligns_ && cell_index_ < table_columns_) {
        const char a = static_cast<char>(table_aligns_[cell_index_]);
        if (a == 'l' || a == 'c' || a == 'r') e.align = a;
      }
      ++cell_index_;
      block_range(node, e, false);
      open_inline_block(push(e), true, false);
      return;
    case ExtKind::Strikethrough:
      e.tag = Tag::Strikethrough;
      inline_event(node, e);
      return;
    case ExtKind::None:
      return;
  }
}

void Builder::enter(cmark_node* node) {
  cmark_node_type type = cmark_node_get_type(node);
  Event e;
  e.kind = EventKind::Start;
  switch (type) {
    case CMARK_NODE_DOCUMENT:
      return;
    case CMARK_NODE_BLOCK_QUOTE: {
      e.tag = Tag::BlockQuote;
      block_range(node, e, true);
      auto a = alerts_.find(node);
      if (a != alerts_.end()) e.alert = a->second;
      push(e);
      return;
    }
    case CMARK_NODE_FOOTNOTE_DEFINITION:
      enter_footnote_definition(node, e);
      return;
    case CMARK_NODE_FOOTNOTE_REFERENCE: {
      e.kind = EventKind::FootnoteReference;
      const char* label = cmark_node_get_literal(node);
      // The definition's label goes with the number, for a reader that
      // meets the reference before the definition.
      std::string_view def_label;
      if (const cmark_node* def = node->parent_footnote_def)
        def_label = std::string_view(reinterpret_cast<const char*>(def->as.literal.data),
                                     static_cast<std::size_t>(std::max(def->as.literal.len, 0)));
      inline_event(node, e, label ? label : "", def_label);
      return;
    }
    case CMARK_NODE_LIST:
      e.tag = Tag::List;
      e.ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
      e.tight = cmark_node_get_list_tight(node) != 0;
      e.list_start = static_cast<std::uint32_t>(std::max(cmark_node_get_list_start(node), 0));
      block_range(node, e, true);
      push(e);
      return;
    case CMARK_NODE_ITEM: {
      e.tag = Tag::Item;
      block_range(node, e, true);
      push(e);
      const Extensions& ext = extensions();
      if (ext.tasklist && cmark_node_get_syntax_extension(node) == ext.tasklist) {
        Event t;
        t.kind = EventKind::TaskMarker;
        t.start = t.end = e.start;
        t.checked = cmark_gfm_extensions_get_tasklist_item_checked(node);
        push(t);
      }
      return;
    }
    case CMARK_NODE_CODE_BLOCK:
      code_block(node);
      return;
    case CMARK_NODE_HTML_BLOCK:
      html_block(node);
      return;
    case CMARK_NODE_PARAGRAPH:
      enter_paragraph(node, e);
      return;
    case CMARK_NODE_HEADING: {
      e.tag = Tag::Heading;
      e.level = static_cast<std::uint8_t>(std::clamp(cmark_node_get_heading_level(node), 1, 6));
      block_range(node, e, false);
      std::size_t p = e.start;
      while (p < src_.size() && p < e.start + 3 && src_[p] == ' ') ++p;
      bool atx = p < src_.size() && src_[p] == '#';
      open_inline_block(push(e), atx, !atx);
      return;
    }
    case CMARK_NODE_THEMATIC_BREAK:
      e.kind = EventKind::Rule;
      block_range(node, e, false);
      push(e);
      return;
    case CMARK_NODE_TEXT:
      e.kind = EventKind::Text;
      text_event(node, e);
      return;
    case CMARK_NODE_CODE: {
      void* mark = cmark_node_get_user_data(node);
      if (mark == &kMathInlineMark || mark == &kMathDisplayMark) {
        e.kind = mark == &kMathDisplayMark ? EventKind::DisplayMath : EventKind::InlineMath;
        std::size_t idx = push(e, cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "");
        if (inl_.open) inl_.raws.push_back(RawPos{idx, 0, 0, 0, 0});
        return;
      }
    }
      e.kind = EventKind::Code;
      inline_event(node, e, cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "");
      return;
    case CMARK_NODE_HTML_INLINE:
      e.kind = EventKind::InlineHtml;
      inline_event(node, e, cmark_node_get_literal(node) ? cmark_node_get_literal(node) : "");
      return;
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK: {
      auto d = definition_breaks_.find(node);
      if (d != definition_breaks_.end()) {
        definition_break(node, d->second);
        return;
      }
      e.kind = type == CMARK_NODE_SOFTBREAK ? EventKind::SoftBreak : EventKind::HardBreak;
      inline_event(node, e);
      return;
    }
    case CMARK_NODE_EMPH:
      e.tag = Tag::Emphasis;
      inline_event(node, e);
      return;
    case CMARK_NODE_STRONG:
      e.tag = Tag::Strong;
      inline_event(node, e);
      return;
    case CMARK_NODE_LINK:
    case CMARK_NODE_IMAGE: {
      e.tag = type == CMARK_NODE_LINK ? Tag::Link : Tag::Image;
      const char* url = cmark_node_get_url(node);
      const char* title = cmark_node_get_title(node);
      inline_event(node, e, url ? url : "", title ? title : "");
      return;
    }
    default:
      break;
  }
  enter_extension(node, e);
}

// A line as cmark is handed it: NUL bytes as spaces, a lone carriage
// return as a line feed.
void append_masked(std::string& out, std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const char c = text[i];
    out += c == '\0' ? ' ' : c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n') ? '\n' : c;
  }
}

// The metadata block's events, first of all; where it ends (0: none).
std::size_t Builder::push_metadata_block() {
  if (!options_.metadata_blocks) return 0;
  auto m = find_metadata_block(src_);
  if (!m) return 0;
  Event s;
  s.kind = EventKind::Start;
  s.tag = Tag::MetadataBlock;
  s.start = 0;
  s.end = m->end;
  push(s);
  if (m->content_end > m->content_start) {
    Event t;
    t.kind = EventKind::Text;
    t.start = m->content_start;
    t.end = m->content_end;
    push(t, src_.substr(m->content_start, m->content_end - m->content_start));
  }
  Event e = s;
  e.kind = EventKind::End;
  push(e);
  return m->end;
}

// The text cmark reads: the piece, after a carried table's stand-in lines,
// with the metadata block, NUL bytes and lone carriage returns masked. It
// is the source itself when nothing needs masking.
std::string_view Builder::cmark_input(std::size_t meta_end) {
  std::string& masked = masked_;
  masked.clear();
  std::string_view input = src_.substr(base_);
  // The stand-in lines of a carried table go first.
  const std::size_t pre = carry_.active ? carry_.prefix.size() : 0;
  if (pre) {
    masked.assign(carry_.prefix);
    masked.append(input);
    input = masked;
  }
  auto ensure_masked = [&] {
    if (masked.empty() && !input.empty()) {
      masked.assign(src_.substr(base_));
      input = masked;
    }
  };
  if (meta_end > 0) {
    ensure_masked();
    // Its lines stay lines: a lone carriage return ends one too.
    for (std::size_t i = 0; i < meta_end; ++i) {
      const bool lone_cr = src_[i] == '\r' && (i + 1 >= src_.size() || src_[i + 1] != '\n');
      if (masked[i - base_] != '\n') masked[i - base_] = lone_cr ? '\n' : ' ';
    }
  }
  // cmark rewrites NUL bytes as three-byte replacement characters, which
  // would move our offsets. A lone carriage return ends a line for cmark
  // as for us; it is handed over as a line feed, so that the literals it
  // gives back split into lines where our line table does.
  // Both bytes are rare: each is looked for on its own, a block at a time.
  const std::size_t mask_from = std::max(meta_end, base_);
  for (std::size_t i = src_.find('\0', mask_from); i != std::string_view::npos; i = src_.find('\0', i + 1)) {
    ensure_masked();
    masked[pre + i - base_] = ' ';
  }
  for (std::size_t i = src_.find('\r', mask_from); i != std::string_view::npos; i = src_.find('\r', i + 1)) {
    if (i + 1 < src_.size() && src_[i + 1] == '\n') continue;
    ensure_masked();
    masked[pre + i - base_] = '\n';
  }

  return input;
}

// The events of the tree, node by node as the iterator enters and leaves.
void Builder::walk(cmark_node* doc) {
  // Start events wait on a stack for their node's exit. Entries are
  // matched by node, so a node the iterator enters without exiting cannot
  // shift the ends of the others.
  struct Open {
    cmark_node* node;
    std::size_t event;  // SIZE_MAX: a node we do not report
  };
  std::vector<Open> open;
  cmark_iter* it = cmark_iter_new(doc);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it);
    if (ev == CMARK_EVENT_ENTER) {
      std::size_t before = events_.size();
      enter(node);
      if (!is_leaf(cmark_node_get_type(node))) {
        bool started = events_.size() > before && events_[before].kind == EventKind::Start;
        open.push_back(Open{node, started ? before : SIZE_MAX});
      }
    } else {
      while (!open.empty() && open.back().node != node) open.pop_back();
      if (open.empty()) continue;
      std::size_t idx = open.back().event;
      open.pop_back();
      if (idx == SIZE_MAX) continue;
      Event end = events_[idx];
      end.kind = EventKind::End;
      Tag tag = end.tag;
      bool inline_container = tag == Tag::Emphasis || tag == Tag::Strong || tag == Tag::Strikethrough ||
                              tag == Tag::Link || tag == Tag::Image;
      if (inline_container && inl_.open) {
        RawPos r{0, cmark_node_get_start_line(node), cmark_node_get_start_column(node), cmark_node_get_end_line(node),
                 cmark_node_get_end_column(node)};
        // The end shares its start's text (a link's destination) in the pool.
        r.event = push(end);
        events_[r.event].text = events_[idx].text;
        inl_.raws.push_back(r);
      } else if (tag == Tag::DefinitionList) {
        close_inline_block();
        strip_colon_ = 0;
        Event section = events_[section_];
        section.end = std::max(section.start, end.end);
        events_[section_].end = section.end;
        section.kind = EventKind::End;
        push(section);
        push(end);
      } else {
        if (tag == Tag::Heading && options_.heading_attributes) {
          close_inline_block();
          take_heading_attributes(idx);
        }
        push(end);
      }
      if (tag == Tag::Paragraph || tag == Tag::Heading || tag == Tag::TableCell) {
        close_inline_block();
      }
    }
  }
  cmark_iter_free(it);
}

Builder::Outcome Builder::read_definitions_only(bool last_piece) {
  const Extensions& ext = extensions();
  const std::size_t meta_end = push_metadata_block();
  const std::string_view input = cmark_input(meta_end);
  int cmark_options = CMARK_OPT_SOURCEPOS;
  if (options_.footnotes) cmark_options |= CMARK_OPT_FOOTNOTES;
  const bool arena = !parse_arena.busy;
  parse_arena.busy = true;
  cmark_parser* parser =
      arena ? cmark_parser_new_with_mem(cmark_options, &arena_mem) : cmark_parser_new(cmark_options);
  // The block extensions only: inlines are never parsed here.
  if (options_.tables && ext.table) cmark_parser_attach_syntax_extension(parser, ext.table);
  if (options_.tasklists && ext.tasklist) cmark_parser_attach_syntax_extension(parser, ext.tasklist);
  cmark_parser_feed(parser, input.data(), input.size());
  // A blank line closes the last paragraph, which then gives up its
  // definitions as every other has.
  cmark_parser_feed(parser, "\n\n", 2);
  read_definitions(parser, *defs_);
  if (notes_ && options_.footnotes) {
    cmark_iter* it = cmark_iter_new(parser->root);
    std::string key;
    for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
      cmark_node* node = cmark_iter_get_node(it);
      if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(node) != CMARK_NODE_FOOTNOTE_DEFINITION) continue;
      notes_->active = true;
      std::string label(reinterpret_cast<const char*>(node->as.literal.data),
                        static_cast<std::size_t>(std::max(node->as.literal.len, 0)));
      label_key(label, key);
      const std::size_t at = line_start(static_cast<std::size_t>(std::max(cmark_node_get_start_line(node), 1)));
      // The first of a label is the note; one tree drops the others.
      notes_->by_key.emplace(key, NoteDefs::Note{std::move(label), at});
    }
    cmark_iter_free(it);
  }
  Outcome outcome = Outcome::Done;
  if (!last_piece) {
    cmark_node* const tail = cmark_node_last_child(parser->root);
    const cmark_node_type t = tail ? cmark_node_get_type(tail) : CMARK_NODE_NONE;
    if (t == CMARK_NODE_CODE_BLOCK || t == CMARK_NODE_HTML_BLOCK) outcome = Outcome::Longer;
  }
  if (arena) {
    parse_arena.reset();
    parse_arena.busy = false;
  } else {
    cmark_parser_free(parser);
  }
  return outcome;
}

Builder::Outcome Builder::run(bool in_pieces, bool last_piece, bool row_cut) {
  const Extensions& ext = extensions();
  const std::size_t meta_end = push_metadata_block();
  const std::string_view input = cmark_input(meta_end);

  int cmark_options = CMARK_OPT_SOURCEPOS;
  if (options_.footnotes) cmark_options |= CMARK_OPT_FOOTNOTES;
  if (options_.smart_punctuation) cmark_options |= CMARK_OPT_SMART;
  // The arena serves one parse at a time on a thread.
  const bool arena = !parse_arena.busy;
  parse_arena.busy = true;
  cmark_parser* parser =
      arena ? cmark_parser_new_with_mem(cmark_options, &arena_mem) : cmark_parser_new(cmark_options);
  cmark_mem* const outer_mem = parse_mem;
  parse_mem = arena ? &arena_mem : cmark_get_default_mem_allocator();
  if (options_.math) cmark_parser_attach_syntax_extension(parser, math_extension());
  if (options_.tables && ext.table) cmark_parser_attach_syntax_extension(parser, ext.table);
  if (options_.strikethrough && ext.strikethrough) cmark_parser_attach_syntax_extension(parser, ext.strikethrough);
  if (options_.tasklists && ext.tasklist) cmark_parser_attach_syntax_extension(parser, ext.tasklist);
  if (options_.autolinks && ext.autolink) cmark_parser_attach_syntax_extension(parser, ext.autolink);
  if (defs_) give_definitions(parser, *defs_);
  cmark_parser_feed(parser, input.data(), input.size());
  const bool after = notes_ && !notes_->after.empty();
  if (after) {
    cmark_parser_feed(parser, "\n\n", 2);
    cmark_parser_feed(parser, notes_->after.data(), notes_->after.size());
  }
  cmark_node* doc = cmark_parser_finish(parser);
  const int lines = static_cast<int>(starts_.size());
  bool swallowed = false;
  // Freed with the tree, not before: a reference's note may be one of them.
  std::vector<cmark_node*> unlinked;
  if (after) {
    // The lines read after the piece's own leave nothing of theirs, and
    // none of its blocks runs on into them: a fenced code or HTML block
    // left open at the end of the text would (only the last block, which
    // may be a note moved to the end, and its last children can be open
    // there).
    std::vector<cmark_node*> may_be_open;
    for (cmark_node* c = cmark_node_first_child(doc); c;) {
      cmark_node* next = cmark_node_next(c);
      if (cmark_node_get_start_line(c) > lines) {
        cmark_node_unlink(c);
        if (!arena) unlinked.push_back(c);
      } else if (cmark_node_get_type(c) == CMARK_NODE_FOOTNOTE_DEFINITION) {
        may_be_open.push_back(c);
      } else if (!next || cmark_node_get_type(next) == CMARK_NODE_FOOTNOTE_DEFINITION ||
                 cmark_node_get_start_line(next) > lines) {
        may_be_open.push_back(c);
      }
      c = next;
    }
    for (cmark_node* top : may_be_open) {
      for (cmark_node* n = top; n; n = cmark_node_last_child(n)) {
        const cmark_node_type t = cmark_node_get_type(n);
        int length = 0, offset = 0;
        char fence = 0;
        const bool may_run_on = (t == CMARK_NODE_CODE_BLOCK && cmark_node_get_fenced(n, &length, &offset, &fence)) ||
                                t == CMARK_NODE_HTML_BLOCK;
        if (may_run_on && cmark_node_get_end_line(n) > lines) swallowed = true;
      }
    }
  }
  const auto release = [&] {
    parse_mem = outer_mem;
    if (arena) {
      // Every node and the parser itself lie in the arena: it is dropped
      // whole, not piece by piece.
      parse_arena.reset();
      parse_arena.busy = false;
    } else {
      for (cmark_node* n : unlinked) cmark_node_free(n);
      cmark_node_free(doc);
      cmark_parser_free(parser);
    }
  };
  if (swallowed) {
    release();
    return Outcome::Whole;
  }
  cmark_node* const head = cmark_node_first_child(doc);
  cmark_node* const tail = cmark_node_last_child(doc);
  // The stand-in lines always open a table; anything else and the piece
  // is not what it was taken for.
  if (carry_.active && (!head || ext_kind(head) != ExtKind::Table || cmark_node_get_start_line(head) != 1)) {
    release();
    return Outcome::Whole;
  }
  // A piece cut between two table lines must end in a top-level table
  // that holds its last line and, unless it is the carried one, a row
  // below its delimiter line.
  cmark_node* going_on = nullptr;
  std::size_t delimiter = 0;  // line of the delimiter of a table that starts here and goes on
  if (in_pieces && !last_piece && row_cut) {
    const std::size_t last_line = starts_.back() == src_.size() ? starts_.size() - 1 : starts_.size();
    if (tail && ext_kind(tail) == ExtKind::Table && cmark_node_get_end_line(tail) == static_cast<int>(last_line)) {
      if (carry_.active && tail == head) {
        going_on = tail;
      } else if (cmark_node* header = cmark_node_first_child(tail); header && cmark_node_next(header)) {
        delimiter = static_cast<std::size_t>(std::max(cmark_node_get_start_line(cmark_node_next(header)) - 1, 0));
        const int column = cmark_node_get_start_column(tail);
        if (delimiter >= 2 && column >= 1 && column <= 4) going_on = tail;
      }
    }
    if (!going_on) {
      release();
      return Outcome::NotInTable;
    }
  } else if (in_pieces && !last_piece) {
    const cmark_node_type t = tail ? cmark_node_get_type(tail) : CMARK_NODE_NONE;
    if (t == CMARK_NODE_CODE_BLOCK || t == CMARK_NODE_HTML_BLOCK) {
      release();
      return Outcome::Longer;
    }
  }
  const std::size_t first_event = events_.size();
  prepare(doc);

  walk(doc);
  if (going_on && delimiter > 0) {
    // The stand-in header has the table's width and starts in its column.
    next_carry_.prefix.assign(static_cast<std::size_t>(cmark_node_get_start_column(going_on) - 1), ' ');
    next_carry_.prefix += '|';
    for (unsigned n = cmark_gfm_extensions_get_table_columns(going_on); n > 0; --n) next_carry_.prefix += "a|";
    next_carry_.prefix += '\n';
    append_masked(next_carry_.prefix, src_, line_start(delimiter), line_start(delimiter + 1));
    next_carry_.header_line = line_start(delimiter - 1);
    next_carry_.delimiter_line = line_start(delimiter);
  }
  release();
  if (carry_.active && !finish_carried_table(first_event, going_on != nullptr)) return Outcome::Whole;
  if (going_on && !hold_table_open(first_event, delimiter > 0)) return Outcome::Whole;
  return in_pieces && unsteady_ ? Outcome::Whole : Outcome::Done;
}

// The carried table's stand-in Start and head are dropped; its End, if it
// ends here, spans the whole table.
bool Builder::finish_carried_table(std::size_t first, bool goes_on) {
  if (first >= events_.size() || events_[first].kind != EventKind::Start || events_[first].tag != Tag::Table)
    return false;
  std::size_t head_end = first;
  while (head_end < events_.size() &&
         !(events_[head_end].kind == EventKind::End && events_[head_end].tag == Tag::TableHead))
    ++head_end;
  if (head_end == events_.size()) return false;
  const bool rows_here = head_end + 1 < events_.size() &&
                         !(events_[head_end + 1].kind == EventKind::End && events_[head_end + 1].tag == Tag::Table);
  events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(first),
                events_.begin() + static_cast<std::ptrdiff_t>(head_end + 1));
  if (goes_on) return true;  // its End is taken off by hold_table_open
  for (std::size_t k = first; k < events_.size(); ++k) {
    Event& e = events_[k];
    if (e.kind != EventKind::End || e.tag != Tag::Table) continue;
    e.start = carry_.start;
    e.end = rows_here ? std::max(e.end, carry_.start) : carry_.end;
    if (carry_.start_event < first) events_[carry_.start_event].end = e.end;
    return true;
  }
  return false;
}

// The table that goes on into the next piece loses its End here; what it
// spans so far is carried.
bool Builder::hold_table_open(std::size_t first, bool starts_here) {
  if (events_.size() <= first || events_.back().kind != EventKind::End || events_.back().tag != Tag::Table)
    return false;
  const Event end = events_.back();
  events_.pop_back();
  if (!starts_here) {
    next_carry_ = carry_;
    next_carry_.end = end.end;
    if (carry_.start_event < first) events_[carry_.start_event].end = end.end;
    next_carry_.active = true;
    return true;
  }
  std::size_t k = events_.size();
  while (k > first && !(events_[k - 1].kind == EventKind::Start && events_[k - 1].tag == Tag::Table)) --k;
  if (k == first) return false;
  next_carry_.start_event = k - 1;
  next_carry_.start = end.start;
  next_carry_.end = end.end;
  next_carry_.active = true;
  return true;
}

}  // namespace

std::optional<MetadataRange> find_metadata_block(std::string_view text) {
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  if (!is_delimiter_line(text.substr(0, nl), "---")) return std::nullopt;
  std::size_t content_start = nl + 1;
  // A blank line right after the opening "---" makes it a thematic break.
  std::size_t first_end = text.find('\n', content_start);
  std::string_view first =
      text.substr(content_start, (first_end == std::string_view::npos ? text.size() : first_end) - content_start);
  if (is_blank_line(first)) return std::nullopt;
  std::size_t pos = content_start;
  while (pos < text.size()) {
    std::size_t e = text.find('\n', pos);
    std::size_t line_end = e == std::string_view::npos ? text.size() : e;
    std::string_view line = text.substr(pos, line_end - pos);
    if (is_delimiter_line(line, "---") || is_delimiter_line(line, "...")) {
      std::size_t end = line_end;
      if (end > pos + 3 && text[end - 1] == '\r') --end;
      MetadataRange m;
      m.end = end;
      m.content_start = content_start;
      m.content_end = pos;
      return m;
    }
    if (e == std::string_view::npos) break;
    pos = e + 1;
  }
  return std::nullopt;
}

bool may_hold_link_definition(std::string_view text) {
  for (std::size_t p = text.find("]:"); p != std::string_view::npos; p = text.find("]:", p + 2)) {
    const std::size_t open = text.find_last_of("[]\n", p == 0 ? 0 : p - 1);
    if (p == 0 || open == std::string_view::npos || text[open] != '[') return true;
    // A footnote label is one or more bytes other than blanks.
    const std::string_view label = text.substr(open + 1, p - open - 1);
    if (label.size() < 2 || label[0] != '^' || label.find_first_of(std::string_view(" \t\r\0", 4)) != std::string_view::npos)
      return true;
  }
  return false;
}

namespace {
// cmark pads every row of a table to its header's width, so a wide header
// over many short rows costs far more than the page's bytes (a 30 kB page
// can ask for millions of cells). Such a text is parsed without tables,
// by every caller alike.
bool tables_affordable(std::string_view body) {
  // Without a "|" no line has more than one column, and the cost stays
  // below the budget.
  if (body.find('|') == std::string_view::npos) return true;
  const std::size_t budget = 16 * body.size() + 100000;
  std::size_t cost = 0, columns = 0;
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string_view line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      columns = 0;
      continue;
    }
    if (line.find('-') != std::string_view::npos && line.find_first_not_of("|:- \t\r") == std::string_view::npos) {
      columns = static_cast<std::size_t>(std::count(line.begin(), line.end(), '|')) + 1;
      continue;
    }
    cost += columns;
    if (cost > budget) return false;
  }
  return true;
}

// cmark holds a parse's whole tree, some thirty times the text, until it
// ends; a long text is parsed in pieces of about this size instead.
std::size_t piece_bytes = 64 * 1024;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first place at or after `from` where a text may be cut into pieces
// that parse alone as they parse together: a line that starts with a
// letter after a blank line. No container runs on over such a line and no
// paragraph or table either; only a code or HTML block can, and a piece
// that ends in one is parsed again with the text after it. Link reference
// and footnote definitions reach across the text, so a text that may hold
// one ("]:") is never cut.
//
// With `rows`, also between two lines that start with "|": a long table
// has no blank line to cut at. The piece before must then end in a
// top-level table (the parse checks), which the next piece goes on with.
struct Cut {
  std::size_t at = std::string_view::npos;
  bool in_table = false;
};
Cut next_cut(std::string_view s, std::size_t from, bool rows) {
  std::size_t ls = from == 0 ? 0 : s.rfind('\n', from - 1);
  ls = ls == std::string_view::npos || from == 0 ? 0 : ls + 1;
  bool prev_blank = false, prev_pipe = false;
  while (ls < s.size()) {
    if (prev_blank && is_ascii_letter(s[ls])) return {ls, false};
    if (rows && prev_pipe && s[ls] == '|') return {ls, true};
    const std::size_t nl = s.find('\n', ls);
    if (nl == std::string_view::npos) return {};
    prev_blank = is_blank_line(s.substr(ls, nl - ls));
    // A lone carriage return inside would end a line of its own.
    prev_pipe = s[ls] == '|' && s.substr(ls, nl - ls).find('\r') >= nl - ls - 1;
    ls = nl + 1;
  }
  return {};
}

}  // namespace

std::size_t cut_above() { return piece_bytes; }

namespace testing {
std::size_t set_piece_bytes(std::size_t bytes) { return std::exchange(piece_bytes, bytes); }
}  // namespace testing

namespace {

// The first definition of every label of `text`, read piece by piece
// from block structure alone (no inlines), and the ends of those pieces,
// each a place the text may be cut.
void read_page_definitions(std::string_view text, std::size_t from, const Options& options, Scratch& scratch,
                           LinkDefs& defs, NoteDefs& notes, std::vector<std::size_t>& cuts) {
  std::vector<Event> events;
  Document::Pool pool;
  const TableCarry none;
  std::size_t base = 0, reach = piece_bytes;
  while (base < text.size()) {
    std::size_t end = text.size();
    if (text.size() - base > reach) {
      const Cut cut = next_cut(text, std::max(base + reach, from), false);
      if (cut.at != std::string_view::npos) end = cut.at;
    }
    Options piece_options = options;
    if (base > 0) piece_options.metadata_blocks = false;
    events.clear();
    pool.clear();
    Builder b(text.substr(0, end), base, piece_options, scratch, events, pool, none, &defs, &notes);
    const auto outcome = b.read_definitions_only(end == text.size());
    if (outcome == Builder::Outcome::Longer) {
      reach *= 2;
      continue;
    }
    defs.keep_read();
    cuts.push_back(end);
    base = end;
    reach = piece_bytes;
  }
}

// A piece's footnote references get their numbers in the whole text, its
// definitions (last in its events) are held back, and after the last
// piece the held ones that are referenced follow in number order. False
// when the piece does not read as the whole text would.
bool number_notes(std::vector<Event>& events, std::size_t first, Document::Pool& pool, NoteDefs& notes,
                  std::size_t begin, std::size_t end, bool last) {
  std::string key;
  std::size_t defs_from = events.size();
  for (std::size_t i = first; i < events.size(); ++i) {
    Event& e = events[i];
    if (e.kind == EventKind::Start && e.tag == Tag::FootnoteDefinition) {
      defs_from = i;
      break;
    }
    if (e.kind != EventKind::FootnoteReference) continue;
    label_key(e.title(), key);
    auto note = notes.by_key.find(key);
    if (note == notes.by_key.end()) return false;
    auto [it, fresh] = notes.number.emplace(key, notes.numbered.size() + 1);
    if (fresh) notes.numbered.push_back(key);
    const std::string n = std::to_string(it->second);
    // The label of the first definition, which one tree keeps.
    const std::string_view title = note->second.label;
    char* p = pool.take(n.size() + title.size());
    std::memcpy(p, n.data(), n.size());
    std::memcpy(p + n.size(), title.data(), title.size());
    e.text = std::string_view(p, n.size());
    e.title_size = static_cast<std::uint32_t>(title.size());
  }
  // Only definitions follow, each whole and holding no reference.
  std::vector<Event>* into = nullptr;
  std::vector<Event> dropped;
  int depth = 0;
  for (std::size_t i = defs_from; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.kind == EventKind::FootnoteReference) return false;
    if (e.kind == EventKind::Start && e.tag == Tag::FootnoteDefinition) {
      if (depth != 0) return false;
      label_key(e.text, key);
      auto note = notes.by_key.find(key);
      if (note == notes.by_key.end()) return false;
      if (note->second.at >= begin && note->second.at < end) {
        if (note->second.label != e.text) return false;
        into = &notes.held[key];
        if (!into->empty()) return false;
      } else {
        into = &dropped;  // a later definition of a label defined before
      }
    }
    if (!into) return false;
    if (e.kind == EventKind::Start) ++depth;
    if (e.kind == EventKind::End) --depth;
    if (into != &dropped) notes.hold(*into, e);
    if (depth == 0) into = nullptr;
  }
  if (depth != 0) return false;
  events.resize(defs_from);
  if (!last) return true;
  // The held texts go with the parse's own: `notes` ends with it.
  for (const std::string& k : notes.numbered) {
    auto it = notes.held.find(k);
    if (it == notes.held.end()) return false;
    for (const Event& e : it->second) events.push_back(with_texts_in(pool, e));
  }
  return true;
}

// One parse, whole or in pieces. With a reader, each piece's events go to
// it and are dropped; without, they gather in `events`.
void run_parse(std::string_view text, const Options& requested, std::vector<Event>& events, Document::Pool& pool,
               bool& has_table, PieceReader* reader) {
  Options options = requested;
  if (options.tables && !tables_affordable(text)) options.tables = false;
  thread_local Scratch shared;
  // A parse started from inside another on this thread gets its own.
  std::optional<Scratch> own;
  Scratch& scratch = shared.busy ? own.emplace() : shared;
  scratch.busy = true;
  struct Free {
    Scratch& s;
    ~Free() { s.busy = false; }
  } free_scratch{scratch};
  events.clear();
  pool.clear();
  has_table = false;

  constexpr std::size_t npos = std::string_view::npos;
  // A text that may define links is cut only when every possible
  // definition can be keyed, and none is a footnote's.
  // Their first pass also gives the places to cut at, which a selective
  // reader needs to pass over pieces unparsed.
  LinkDefs defs;
  NoteDefs notes;
  std::vector<std::size_t> cuts;
  const bool selective = reader && reader->selective();
  std::size_t pieces_from = [&]() -> std::size_t {
    if (text.size() <= piece_bytes) return npos;
    std::size_t from = 0;
    if (options.metadata_blocks) {
      if (auto m = find_metadata_block(text)) from = m->end;
    }
    const bool defines = text.find("]:", from) != npos;
    std::size_t notes_written = 0;
    if (defines && !LinkDefs::all_keyed(text, from, notes_written)) return npos;
    // Each piece is read with stand-ins for the notes it uses: a page with
    // more than a note in each sixteenth of a piece is parsed faster whole.
    if (options.footnotes && notes_written * (piece_bytes / 16) > text.size()) return npos;
    if (defines || selective) read_page_definitions(text, from, options, scratch, defs, notes, cuts);
    defs.active = defines;
    return from;
  }();
  // Most texts need about this much; reserving it spares the regrowth. A
  // reader holds a piece at a time, unless the text is never cut; real
  // pages held whole run to an event every 14 bytes.
  const bool cuttable = pieces_from != std::string_view::npos;
  const std::size_t held = reader && cuttable ? std::min(text.size(), 4 * piece_bytes) : text.size();
  pool.reserve_first(held + 64);
  events.reserve(held / (cuttable ? 24 : 12) + 16);
  std::size_t base = 0, reach = piece_bytes;
  TableCarry carry;
  // Cuts between table lines stop for the rest of a piece after this many
  // failed: past a table's header one more line always does.
  int row_tries = 2;
  std::size_t row_from = 0;
  const auto go_whole = [&] {
    events.clear();
    pool.clear();
    has_table = false;
    pieces_from = npos;
    base = 0;
    carry = TableCarry{};
    defs = LinkDefs{};
    notes = NoteDefs{};
    cuts.clear();
    if (reader) reader->restart();
  };
  for (;;) {
    std::size_t end = text.size();
    bool row_cut = false;
    if (pieces_from != npos && !cuts.empty()) {
      end = *std::upper_bound(cuts.begin(), cuts.end(), base);
    } else if (pieces_from != npos && text.size() - base > reach) {
      const Cut cut = next_cut(text, std::max({base + reach, pieces_from, row_from}), row_tries > 0);
      if (cut.at != npos) {
        end = cut.at;
        row_cut = cut.in_table;
      }
    }
    if (selective && !reader->wants(base, end)) {
      if (end == text.size()) return;
      base = end;
      continue;
    }
    if (defs.active && pieces_from != npos && !defs.give_used(text, base, end)) {
      go_whole();
      continue;
    }
    const bool last = end == text.size();
    const std::size_t first_event = events.size();
    const Document::Pool::Mark pool_mark = pool.mark();
    Options piece_options = options;
    if (base > 0) piece_options.metadata_blocks = false;
    const bool carry_notes = notes.active && pieces_from != npos;
    if (carry_notes) notes.prepare(text, base, end);
    Builder b(text.substr(0, end), base, piece_options, scratch, events, pool, carry,
              defs.active && pieces_from != npos ? &defs : nullptr, carry_notes ? &notes : nullptr);
    // A cut the first pass found needs no check: the block structure
    // alone decides it.
    const auto outcome = b.run(pieces_from != npos, last || !cuts.empty(), row_cut);
    if ((outcome == Builder::Outcome::Longer || outcome == Builder::Outcome::NotInTable) && !cuts.empty()) {
      // The block structure alone allowed the cut; not expected.
      go_whole();
      continue;
    }
    if (outcome == Builder::Outcome::Longer || outcome == Builder::Outcome::NotInTable) {
      events.resize(first_event);
      pool.rewind(pool_mark);
      if (outcome == Builder::Outcome::Longer) {
        reach *= 2;
      } else {
        --row_tries;
        row_from = end + 1;
      }
      continue;
    }
    if (outcome == Builder::Outcome::Whole) {
      // Parsed again as one text, as a short text would be.
      go_whole();
      continue;
    }

    if (carry_notes && !number_notes(events, first_event, pool, notes, base, end, last)) {
      go_whole();
      continue;
    }
    has_table = has_table || b.has_table();
    carry = b.next_carry();
    // A reader's events go once it has them.
    if (reader) carry.start_event = SIZE_MAX;
    if (reader) {
      bool more = reader->piece(events);
      if (last && base == 0 && reader->again()) more = reader->piece(events);
      events.clear();
      pool.clear();
      if (!more) return;
    }
    if (last) break;
    if (base == 0 && !reader) {
      // The first piece tells how many events the text holds; room for
      // them all at once spares the copies of a growing vector.
      const std::size_t expect = events.size() * (text.size() / end + 1) + events.size() / 8 + 16;
      if (expect > events.capacity()) events.reserve(expect);
    }
    base = end;
    reach = piece_bytes;
    row_tries = 2;
    row_from = 0;
  }
}

}  // namespace

void parse_into(Document& d, std::string_view text, const Options& options) {
  run_parse(text, options, d.events_, d.pool_, d.has_table_, nullptr);
}

void parse_pieces(std::string_view text, const Options& options, PieceReader& reader) {
  std::vector<Event> events;
  Document::Pool pool;
  bool has_table = false;
  run_parse(text, options, events, pool, has_table, &reader);
}

char* Document::Pool::take(std::size_t n) {
  if (blocks_.empty() || blocks_[current_].size - blocks_[current_].used < n) {
    // Later blocks are dropped on rewind, so a new one always goes last.
    constexpr std::size_t kBlock = 1 << 20;
    Block b;
    b.size = std::max(n, kBlock);
    b.data.reset(new char[b.size]);
    blocks_.push_back(std::move(b));
    current_ = blocks_.size() - 1;
  }
  Block& b = blocks_[current_];
  char* p = b.data.get() + b.used;
  b.used += n;
  return p;
}

void Document::Pool::rewind(Mark m) {
  if (blocks_.empty()) return;
  blocks_.resize(m.block + 1);
  current_ = m.block;
  blocks_[current_].used = m.used;
}

void Document::Pool::clear() {
  if (blocks_.empty()) return;
  auto largest = std::max_element(blocks_.begin(), blocks_.end(),
                                  [](const Block& a, const Block& b) { return a.size < b.size; });
  Block keep = std::move(*largest);
  keep.used = 0;
  blocks_.clear();
  blocks_.push_back(std::move(keep));
  current_ = 0;
}

void Document::Pool::reserve_first(std::size_t n) {
  if (!blocks_.empty() && (blocks_.size() > 1 || blocks_[0].used > 0)) return;
  if (!blocks_.empty() && blocks_[0].size >= n) return;
  blocks_.clear();
  Block b;
  b.size = n;
  b.data.reset(new char[n]);
  blocks_.push_back(std::move(b));
  current_ = 0;
}

Document parse(std::string_view text, const Options& options) {
  Document d;
  parse_into(d, text, options);
  return d;
}

}  // namespace skav::markdown
