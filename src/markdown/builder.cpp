#include "base/ascii.hpp"
#include "markdown/parse_internal.hpp"

namespace skav::markdown::detail {

// A callout's kind from its name, any case; a name the list does not hold
// is a note.
Alert alert_of(std::string_view word) {
  std::string w(word);
  for (char& ch : w) ch = ascii_lower_char(ch);
  static constexpr std::pair<std::string_view, Alert> kNames[] = {
      {"note", Alert::Note},           {"tip", Alert::Tip},           {"hint", Alert::Tip},
      {"important", Alert::Important}, {"warning", Alert::Warning},   {"attention", Alert::Warning},
      {"caution", Alert::Caution},     {"abstract", Alert::Abstract}, {"summary", Alert::Abstract},
      {"tldr", Alert::Abstract},       {"info", Alert::Info},         {"todo", Alert::Todo},
      {"success", Alert::Success},     {"check", Alert::Success},     {"done", Alert::Success},
      {"question", Alert::Question},   {"help", Alert::Question},     {"faq", Alert::Question},
      {"failure", Alert::Failure},     {"fail", Alert::Failure},      {"missing", Alert::Failure},
      {"danger", Alert::Danger},       {"error", Alert::Danger},      {"bug", Alert::Bug},
      {"example", Alert::Example},     {"quote", Alert::Quote},       {"cite", Alert::Quote}};
  for (const auto& [name, kind] : kNames)
    if (w == name) return kind;
  return Alert::Note;
}

CalloutMarker callout_marker(std::string_view line) {
  CalloutMarker m;
  if (!line.starts_with("[!")) return m;
  std::size_t p = 2;
  auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  while (p < line.size() && word_char(line[p])) ++p;
  if (p == 2 || p >= line.size() || line[p] != ']' || p - 2 > 64) return m;
  m.word = line.substr(2, p - 2);
  ++p;
  if (p < line.size() && (line[p] == '+' || line[p] == '-')) {
    m.folds = true;
    m.folded = line[p] == '-';
    ++p;
  }
  if (p < line.size() && line[p] != ' ' && line[p] != '\t') return m;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  m.size = p;
  m.kind = alert_of(m.word);
  return m;
}

Builder::Builder(std::string_view src, std::size_t base, const Options& options, Scratch& scratch,
                 std::vector<Event>& events, Document::Pool& pool, const TableCarry& carry, LinkDefs* defs,
                 NoteDefs* notes)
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

bool Builder::fence_closed(const Event& block, char fence_char, std::size_t fence_len) const {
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

bool Builder::has_definition_line() const {
  for (std::size_t line = 1; line <= line_count(); ++line) {
    const std::size_t p = content_start(line), stop = line_end(line);
    if (p < stop && src_[p] == ':' && (p + 1 == stop || src_[p + 1] == ' ' || src_[p + 1] == '\t')) return true;
  }
  return false;
}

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

// Takes the first `bytes` of a paragraph's text off its leading text
// nodes; false when something else stands there.
bool Builder::strip_marker(cmark_node* para, std::size_t bytes) {
  std::size_t seen = 0;
  for (cmark_node* c = cmark_node_first_child(para); c && seen < bytes; c = cmark_node_next(c)) {
    if (cmark_node_get_type(c) != CMARK_NODE_TEXT) return false;
    const char* lit = cmark_node_get_literal(c);
    seen += lit ? std::strlen(lit) : 0;
  }
  if (seen < bytes) return false;
  while (bytes > 0) {
    cmark_node* c = cmark_node_first_child(para);
    std::string lit = cmark_node_get_literal(c);
    if (lit.size() <= bytes) {
      bytes -= lit.size();
      cmark_node_free(c);
      continue;
    }
    cmark_node_set_literal(c, lit.substr(bytes).c_str());
    c->start_column += static_cast<int>(bytes);
    bytes = 0;
  }
  return true;
}

// The marker's line holds a title: its inlines become a paragraph of their
// own before the rest, which starts on the next line.
void Builder::split_title(cmark_node* para, std::size_t line) {
  cmark_node* brk = nullptr;
  for (cmark_node* c = cmark_node_first_child(para); c && !brk; c = cmark_node_next(c))
    if (is_line_break(c)) brk = c;
  if (!brk) {
    alert_titles_.insert(para);
    return;
  }
  cmark_node* title = cmark_node_new_with_mem(CMARK_NODE_PARAGRAPH, parse_mem);
  title->start_line = para->start_line;
  title->start_column = para->start_column;
  title->end_line = static_cast<int>(line);
  title->end_column = static_cast<int>(trimmed_line_end(line) - line_start(line));
  while (cmark_node_first_child(para) != brk) cmark_node_append_child(title, cmark_node_first_child(para));
  cmark_node_free(brk);
  cmark_node_insert_before(para, title);
  alert_titles_.insert(title);
  if (cmark_node_first_child(para)) {
    alert_paragraphs_.insert(para);
  } else {
    cmark_node_free(para);
  }
}

void Builder::mark_alert(cmark_node* quote) {
  cmark_node* para = cmark_node_first_child(quote);
  if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) return;
  const int line = cmark_node_get_start_line(para);
  if (line < 1 || static_cast<std::size_t>(line) > line_count()) return;
  const std::size_t ln = static_cast<std::size_t>(line);
  std::size_t from = offset(line, cmark_node_get_start_column(para));
  std::size_t to = trimmed_line_end(ln);
  if (from >= to) return;
  const CalloutMarker m = callout_marker(src_.substr(from, to - from));
  if (m.kind == Alert::None) return;
  Callout& c = alerts_[quote];
  c.kind = m.kind;
  c.word = std::string(m.word);
  for (char& ch : c.word) ch = ascii_lower_char(ch);
  c.folds = m.folds;
  c.folded = m.folded;
  if (from + m.size < to && strip_marker(para, m.size)) {
    c.titled = true;
    split_title(para, ln);
    return;
  }
  for (cmark_node* n = cmark_node_first_child(para); n;) {
    cmark_node* next = cmark_node_next(n);
    bool brk = is_line_break(n);
    cmark_node_free(n);
    n = brk ? nullptr : next;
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
    inl_.raws.push_back(RawPos{idx, node->start_line, node->start_column, node->end_line, node->end_column});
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
  if (alert_titles_.count(node)) {
    // The title line: it names the callout its quote opens.
    e.alert = Alert::Note;
  }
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
    case ExtKind::None: return;
  }
}

void Builder::enter(cmark_node* node) {
  const auto type = static_cast<cmark_node_type>(node->type);
  Event e;
  e.kind = EventKind::Start;
  switch (type) {
    case CMARK_NODE_DOCUMENT: return;
    case CMARK_NODE_BLOCK_QUOTE: {
      e.tag = Tag::BlockQuote;
      block_range(node, e, true);
      auto a = alerts_.find(node);
      if (a == alerts_.end()) {
        push(e);
        return;
      }
      e.alert = a->second.kind;
      e.titled = a->second.titled;
      e.folds = a->second.folds;
      e.folded = a->second.folded;
      push(e, a->second.word);
      return;
    }
    case CMARK_NODE_FOOTNOTE_DEFINITION: enter_footnote_definition(node, e); return;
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
    case CMARK_NODE_CODE_BLOCK: code_block(node); return;
    case CMARK_NODE_HTML_BLOCK: html_block(node); return;
    case CMARK_NODE_PARAGRAPH: enter_paragraph(node, e); return;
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
    default: break;
  }
  enter_extension(node, e);
}

void Builder::walk(cmark_node* doc) {
  // Start events wait on a stack for their node's exit. Entries are
  // matched by node, so a node the iterator enters without exiting cannot
  // shift the ends of the others.
  struct Open {
    cmark_node* node;
    std::size_t event;  // SIZE_MAX: a node we do not report
  };
  std::vector<Open> open;
  // cmark's iterator's order, followed here without its calls: a node is
  // entered, then its children, then exited; a leaf is only entered. The
  // step after a node is taken before it is handled, as the iterator does.
  cmark_node* next = doc;
  bool entering = true;
  while (next) {
    cmark_node* const node = next;
    const bool enters = entering;
    const bool leaf = is_leaf(static_cast<cmark_node_type>(node->type));
    if (entering && !leaf) {
      entering = node->first_child != nullptr;
      if (entering) next = node->first_child;
    } else if (node == doc) {
      next = nullptr;
    } else if (node->next) {
      next = node->next;
      entering = true;
    } else {
      next = node->parent;
      entering = false;
    }
    if (enters) {
      std::size_t before = events_.size();
      enter(node);
      if (!leaf) {
        bool started = events_.size() > before && events_[before].kind == EventKind::Start;
        open.push_back(Open{node, started ? before : SIZE_MAX});
      }
      continue;
    }
    while (!open.empty() && open.back().node != node) open.pop_back();
    if (open.empty()) continue;
    const std::size_t idx = open.back().event;
    open.pop_back();
    if (idx != SIZE_MAX) leave(node, idx);
  }
}

// The End event of `node`, whose Start is event `idx`.
void Builder::leave(cmark_node* node, std::size_t idx) {
  Event end = events_[idx];
  end.kind = EventKind::End;
  Tag tag = end.tag;
  bool inline_container =
      tag == Tag::Emphasis || tag == Tag::Strong || tag == Tag::Strikethrough || tag == Tag::Link || tag == Tag::Image;
  if (inline_container && inl_.open) {
    RawPos r{0, node->start_line, node->start_column, node->end_line, node->end_column};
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
  if (tag == Tag::Paragraph || tag == Tag::Heading || tag == Tag::TableCell) close_inline_block();
}

}  // namespace skav::markdown::detail
