// What the steps of a parse share inside this folder: the cutter, the
// definitions pass, the builder and the arena. Not for use beyond it; the
// cmark headers it includes stay here.
#pragma once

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
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
// The parser's reference map, to carry a page's link definitions from
// piece to piece; Debian's cmark-gfm ships these headers of its own.
#include <cmark-gfm/parser.h>
#include <cmark-gfm/utf8.h>

namespace skav::markdown::detail {

struct Extensions {
  cmark_syntax_extension* table = nullptr;
  cmark_syntax_extension* strikethrough = nullptr;
  cmark_syntax_extension* tasklist = nullptr;
  cmark_syntax_extension* autolink = nullptr;
};

const Extensions& extensions();

// Math is an inline extension of our own. A matched span becomes a code
// node marked through its user data, so that cmark treats it as opaque
// (no emphasis or links inside) and the builder can tell it from code.
extern int kMathInlineMark, kMathDisplayMark;
cmark_syntax_extension* math_extension();

inline bool is_space_byte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset of the closing delimiter of math whose content starts at
// `from`, or -1. Inline: a "$" after a non-space byte and not before a
// digit; display: the next "$$". Content is never empty.
inline long find_math_close(const unsigned char* d, long n, long from, bool display) {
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

// The allocator of the parse running on this thread: a node made for it
// must come from the same one as the rest of its tree.
extern thread_local cmark_mem* parse_mem;

// The arena serves one parse at a time on a thread: true when this parse
// has it, to hand `arena_mem` to cmark and give everything back at once
// with release_parse_arena.
bool take_parse_arena();
void release_parse_arena();
extern cmark_mem arena_mem;

// A callout's kind from its name, any case; a name the list does not hold
// is a note.
Alert alert_of(std::string_view word);

// The "[!kind]" that opens a callout's first line, with its fold mark and
// the blanks after it; nothing when `line` does not open with one.
struct CalloutMarker {
  Alert kind = Alert::None;
  std::string_view word;  // the kind as written
  std::size_t size = 0;   // bytes up to the title
  bool folds = false, folded = false;
};
CalloutMarker callout_marker(std::string_view line);

inline bool is_line_break(cmark_node* n) {
  cmark_node_type t = cmark_node_get_type(n);
  return t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK;
}

inline bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// A delimiter line: `delim`, then only spaces, tabs or a carriage return.
inline bool is_delimiter_line(std::string_view line, std::string_view delim) {
  return line.starts_with(delim) && is_blank_line(line.substr(delim.size()));
}

// Where cmark's extension nodes map to; core node types are mapped directly.
enum class ExtKind : std::uint8_t { None, Table, TableHead, TableRow, TableCell, Strikethrough };

inline ExtKind ext_kind(cmark_node* node) {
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
inline bool is_leaf(cmark_node_type t) {
  switch (t) {
    case CMARK_NODE_HTML_BLOCK:
    case CMARK_NODE_THEMATIC_BREAK:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_TEXT:
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
    case CMARK_NODE_CODE:
    case CMARK_NODE_HTML_INLINE: return true;
    default: return false;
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
  std::string prefix;                               // the two lines as cmark reads them
  std::size_t header_line = 0, delimiter_line = 0;  // their starts in the text
  std::size_t start = 0, end = 0;                   // the table's range so far
  std::size_t start_event = SIZE_MAX;               // its Start event, when the events are kept
};

// A label as cmark keys it: case folded, trimmed, inner white space one
// space. Empty when cmark would have no key for it.
void label_key(std::string_view raw, std::string& key);
bool is_escaped(std::string_view t, std::size_t at);
std::optional<std::size_t> label_open(std::string_view t, std::size_t close, std::size_t floor);
bool label_keys(std::string_view raw, std::string& key, std::string& piped);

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
  static bool all_keyed(std::string_view text, std::size_t from, std::size_t& notes);
  // Sets `given` to the definitions the labels of the piece from `begin`
  // to `end` may use; false when one cannot be keyed for sure.
  bool give_used(std::string_view text, std::size_t begin, std::size_t end);
  // Keeps what a piece read; a label defined before stays as it was.
  void keep_read();
};

// `e` with its text and title copied into `pool`, for an event that
// outlives the pool its texts are in.
Event with_texts_in(Document::Pool& pool, const Event& e);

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
  std::vector<std::string> numbered;                    // keys by number
  std::unordered_map<std::string, std::vector<Event>> held;
  Document::Pool pool;  // the texts of the held events
  std::string after;    // the lines the current piece is read with after its own

  // The lines read after the piece from `begin` to `end` of `text`.
  void prepare(std::string_view text, std::size_t begin, std::size_t end);

  // Stores `e` and its texts for the end of the text.
  void hold(std::vector<Event>& into, const Event& e) { into.push_back(with_texts_in(pool, e)); }
};

// Hands `defs.given` to a parser that has read nothing yet: they come
// first in its map, so they win over the piece's own, as the page's
// first definitions do in one tree.
// Hands `defs.given` to a parser that has read nothing yet.
void give_definitions(cmark_parser* parser, LinkDefs& defs);
// The definitions the parser's own lines made, the first of each label.
void read_definitions(cmark_parser* parser, LinkDefs& defs);

class Builder {
 public:
  // Appends to `events` and `pool` the events of the piece of `src` from
  // `base` to its end; offsets are into `src`. With `carry` active, the
  // piece goes on with the table it holds.
  // With `defs`, the parser is given `defs->given` (read_definitions_only
  // fills `defs->read` instead); with `notes`, it reads `notes->after`
  // after the piece (the first pass gathers `notes->by_key`).
  Builder(std::string_view src, std::size_t base, const Options& options, Scratch& scratch, std::vector<Event>& events,
          Document::Pool& pool, const TableCarry& carry, LinkDefs* defs = nullptr, NoteDefs* notes = nullptr);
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
  void leave(cmark_node* node, std::size_t idx);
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
  std::size_t line_end(std::size_t line) const { return line < starts_.size() ? starts_[line] - 1 : src_.size(); }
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
    if (node->start_line < 1) unsteady_ = true;
    e.start = offset(node->start_line, node->start_column);
    e.end = end_offset(node->end_line, node->end_column);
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
  bool fence_closed(const Event& block, char fence_char, std::size_t fence_len) const;
  void code_block(cmark_node* node);
  bool may_run_on(cmark_node* tail) const;

  // Tree changes made before the walk: alert markers taken out, definition
  // lists planned.
  void prepare(cmark_node* doc);
  void mark_alert(cmark_node* quote);
  bool strip_marker(cmark_node* para, std::size_t bytes);
  void split_title(cmark_node* para, std::size_t line);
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
  bool has_definition_line() const;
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

  struct Callout {
    Alert kind = Alert::None;
    std::string word;
    bool titled = false, folds = false, folded = false;
  };
  std::unordered_map<cmark_node*, Callout> alerts_;
  std::unordered_set<cmark_node*> alert_paragraphs_;  // their first line was the marker
  std::unordered_set<cmark_node*> alert_titles_;      // the marker's line, its title
  std::unordered_set<cmark_node*> definition_lists_;
  std::unordered_map<cmark_node*, std::size_t> definition_breaks_;  // break -> line of the ": "
  std::size_t section_ = 0;                                         // the open title or definition of a definition list
  int strip_colon_ = 0;  // 1: the next text starts a definition; 2: only its blanks are left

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

// cmark holds a parse's whole tree, some thirty times the text, until it
// ends; a long text is parsed in pieces of about this size instead.
extern std::size_t piece_bytes;

bool tables_affordable(std::string_view body);
struct Cut {
  std::size_t at = std::string_view::npos;
  bool in_table = false;
};
Cut next_cut(std::string_view s, std::size_t from, bool rows);

void read_page_definitions(std::string_view text, std::size_t from, const Options& options, Scratch& scratch,
                           LinkDefs& defs, NoteDefs& notes, std::vector<std::size_t>& cuts, bool may_stop,
                           std::span<const std::size_t> wanted = {});
// What the first passes of this thread read (testing::first_passes).
extern thread_local testing::FirstPasses first_passes;
bool number_notes(std::vector<Event>& events, std::size_t first, Document::Pool& pool, NoteDefs& notes,
                  std::size_t begin, std::size_t end, bool last);

}  // namespace skav::markdown::detail
