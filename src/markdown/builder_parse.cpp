#include "base/ascii.hpp"
#include "markdown/parse_internal.hpp"

namespace skav::markdown::detail {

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

int kMathInlineMark = 0, kMathDisplayMark = 0;

namespace {

// The layout of cmark-gfm 0.29's chunk, which its API hands out but does
// not declare.
struct ChunkView {
  unsigned char* data;
  std::int32_t len;
  std::int32_t alloc;
};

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

}  // namespace

// The allocator of the parse running on this thread: a node made for it
// must come from the same one as the rest of its tree.
thread_local cmark_mem* parse_mem = nullptr;

namespace {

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
  cmark_node* node =
      cmark_node_new_with_mem(CMARK_NODE_CODE, parse_mem ? parse_mem : cmark_get_default_mem_allocator());
  std::string content(reinterpret_cast<const char*>(d + open), static_cast<std::size_t>(close - open));
  cmark_node_set_literal(node, content.c_str());
  cmark_node_set_user_data(node, display ? &kMathDisplayMark : &kMathInlineMark);
  cmark_inline_parser_set_offset(ip, static_cast<int>(close + delims));
  return node;
}

}  // namespace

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

namespace {

// A line as cmark is handed it: NUL bytes as spaces, a lone carriage
// return as a line feed.
void append_masked(std::string& out, std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const char c = text[i];
    out += c == '\0' ? ' ' : c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n') ? '\n' : c;
  }
}

}  // namespace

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

// Whether the piece's last top-level block could take in the lines after
// it: a fenced code block without its closing fence, or an HTML block of a
// kind that ends only at a marker (a script, a comment, ...) it does not
// hold. Indented code and the other HTML blocks end at the blank line or
// the unindented line where a piece ends. Read from the source, so that a
// tree whose parse has not finished answers alike.
bool Builder::may_run_on(cmark_node* tail) const {
  const auto type = static_cast<cmark_node_type>(tail->type);
  const std::size_t first = static_cast<std::size_t>(std::max(tail->start_line, 1));
  if (type == CMARK_NODE_HTML_BLOCK) {
    // The kind is told from the opening line (the node keeps it only while
    // open): one that ends at a marker opens with "<!", "<?" or one of the
    // tags of raw text. Those markers that end it in every cmark version.
    std::string rest(src_.substr(std::min(line_start(first), src_.size())));
    for (char& c : rest) c = ascii_lower_char(c);
    const std::string_view open = std::string_view(rest).substr(std::min(rest.find_first_not_of(' '), rest.size()));
    std::string_view ends[3];
    if (open.starts_with("<!--")) {
      ends[0] = "-->";
    } else if (open.starts_with("<![cdata[")) {
      ends[0] = "]]>";
    } else if (open.starts_with("<!")) {
      ends[0] = ">";
    } else if (open.starts_with("<?")) {
      ends[0] = "?>";
    } else if (open.starts_with("<script") || open.starts_with("<pre") || open.starts_with("<style") ||
               open.starts_with("<textarea")) {
      ends[0] = "</script>", ends[1] = "</pre>", ends[2] = "</style>";
    } else {
      return false;  // ends at a blank line
    }
    return std::none_of(std::begin(ends), std::end(ends),
                        [&](std::string_view e) { return !e.empty() && rest.find(e) != std::string::npos; });
  }
  if (type != CMARK_NODE_CODE_BLOCK) return false;
  int length = 0, offset = 0;
  char fence = 0;
  if (!cmark_node_get_fenced(tail, &length, &offset, &fence)) return false;
  // Closed when its last line that is not blank closes it: up to three
  // spaces, the fence again at least as long, then only spaces and tabs.
  std::size_t line = line_count();
  while (line > first && is_blank_line(src_.substr(line_start(line), line_end(line) - line_start(line)))) --line;
  if (line <= first) return true;
  std::size_t p = line_start(line);
  const std::size_t stop = line_end(line);
  while (p < stop && p - line_start(line) < 3 && src_[p] == ' ') ++p;
  std::size_t run = 0;
  while (p < stop && src_[p] == fence) ++p, ++run;
  while (p < stop && (src_[p] == ' ' || src_[p] == '\t' || src_[p] == '\r')) ++p;
  return run < static_cast<std::size_t>(std::max(length, 3)) || p != stop;
}

Builder::Outcome Builder::run(bool in_pieces, bool last_piece, bool row_cut) {
  const Extensions& ext = extensions();
  const std::size_t meta_end = push_metadata_block();
  const std::string_view input = cmark_input(meta_end);

  int cmark_options = CMARK_OPT_SOURCEPOS;
  if (options_.footnotes) cmark_options |= CMARK_OPT_FOOTNOTES;
  if (options_.smart_punctuation) cmark_options |= CMARK_OPT_SMART;
  // A parse after another may get the same addresses: the memo is of this one.
  math_memo = MathMemo{};
  // The arena serves one parse at a time on a thread.
  const bool arena = take_parse_arena();
  cmark_parser* parser = arena ? cmark_parser_new_with_mem(cmark_options, &arena_mem) : cmark_parser_new(cmark_options);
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
      release_parse_arena();
    } else {
      for (cmark_node* n : unlinked) cmark_node_free(n);
      cmark_node_free(doc);
      cmark_parser_free(parser);
    }
  };
  if (swallowed) {
    release();
    // A block open at a cut the parse checks runs on past it: the piece
    // is taken longer, as one that ends in it without stand-in lines is.
    return in_pieces && !last_piece ? Outcome::Longer : Outcome::Whole;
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
  } else if (in_pieces && !last_piece && tail && may_run_on(tail)) {
    release();
    return Outcome::Longer;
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
  // The carried table goes on only when no other table starts after it.
  if (carry_.active && !finish_carried_table(first_event, going_on != nullptr && delimiter == 0)) return Outcome::Whole;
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

}  // namespace skav::markdown::detail
