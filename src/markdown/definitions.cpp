#include "base/ascii.hpp"
#include "markdown/parse_internal.hpp"

namespace skav::markdown::detail {

// ---- Link reference definitions across pieces
//
// A text cut into pieces resolves its reference links as one tree would:
// a first pass reads the block structure alone, piece by piece, for the
// page's first definition of every label; then each piece's parser is
// handed, before it reads a line, those of the labels the piece may use.

// A label as cmark keys it: case folded, trimmed, inner white space one
namespace {
bool is_cmark_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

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
    key += ascii ? ascii_lower_char(static_cast<char>(c)) : static_cast<char>(c);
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
bool LinkDefs::all_keyed(std::string_view text, std::size_t from, std::size_t& notes) {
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

namespace {

// Calls `f` with every key a label of the piece from `begin` to `end` may
// have; false when one cannot be keyed for sure.
template <class F>
bool for_each_used_key(std::string_view text, std::size_t begin, std::size_t end, F&& f) {
  std::string key, piped;
  text = text.substr(0, end);
  for (std::size_t p = text.find(']', begin); p != std::string_view::npos; p = text.find(']', p + 1)) {
    if (is_escaped(text, p)) continue;
    const auto open = label_open(text, p, begin);
    if (!open || *open + 1 == p) continue;
    if (!label_keys(text.substr(*open + 1, p - *open - 1), key, piped)) return false;
    if (!key.empty()) f(key);
    if (!piped.empty()) f(piped);
  }
  return true;
}

}  // namespace

bool LinkDefs::give_used(std::string_view text, std::size_t begin, std::size_t end) {
  given.clear();
  ++pieces;
  return for_each_used_key(text, begin, end, [&](const std::string& k) {
    auto it = known.find(k);
    if (it == known.end() || it->second.given_to == pieces) return;
    it->second.given_to = pieces;
    given.emplace_back(&it->first, &it->second);
  });
}

void LinkDefs::keep_read() {
  for (auto& [key, def] : read) known.emplace(std::move(key), std::move(def));
  read.clear();
}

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

void NoteDefs::prepare(std::string_view text, std::size_t begin, std::size_t end) {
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
    if (ref->url.len > 0)
      d.url.assign(reinterpret_cast<const char*>(ref->url.data), static_cast<std::size_t>(ref->url.len));
    if (ref->title.len > 0)
      d.title.assign(reinterpret_cast<const char*>(ref->title.data), static_cast<std::size_t>(ref->title.len));
    defs.read.emplace_back(std::string(key), std::move(d));
  }
}

Builder::Outcome Builder::read_definitions_only(bool last_piece) {
  const Extensions& ext = extensions();
  const std::size_t meta_end = push_metadata_block();
  const std::string_view input = cmark_input(meta_end);
  int cmark_options = CMARK_OPT_SOURCEPOS;
  if (options_.footnotes) cmark_options |= CMARK_OPT_FOOTNOTES;
  const bool arena = take_parse_arena();
  cmark_parser* parser = arena ? cmark_parser_new_with_mem(cmark_options, &arena_mem) : cmark_parser_new(cmark_options);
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
    if (tail && may_run_on(tail)) outcome = Outcome::Longer;
  }
  if (arena) {
    release_parse_arena();
  } else {
    cmark_parser_free(parser);
  }
  return outcome;
}

namespace {

// Whether a definition's "[" at `at` may open a block: only blanks, block
// quote and list markers before it on its line. A line with another "["
// before it may hold a note's definition there, and counts.
bool may_open_block(std::string_view text, std::size_t at) {
  const std::size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  bool markers = true;
  for (std::size_t i = nl == std::string_view::npos ? 0 : nl + 1; i < at; ++i) {
    if (text[i] == '[') return true;
    markers = markers && std::string_view(" \t\r>-+*.)0123456789").find(text[i]) != std::string_view::npos;
  }
  return markers;
}

// Every label a definition may have ("]:" after it), link and note apart,
// by the last place it is written, the latest first.
struct LastWritten {
  std::vector<std::pair<std::size_t, std::string>> links, notes;
  std::unordered_map<std::string, std::size_t> link_at;
  std::size_t link = 0, note = 0;  // the first not yet known

  LastWritten(std::string_view text, std::size_t from, bool footnotes) {
    std::unordered_map<std::string, std::size_t> note_at;
    std::string key, piped;
    for (std::size_t p = text.find("]:", from); p != std::string_view::npos; p = text.find("]:", p + 2)) {
      if (is_escaped(text, p)) continue;
      const auto open = label_open(text, p, from);
      if (!open || !may_open_block(text, *open)) continue;
      const std::string_view raw = text.substr(*open + 1, p - *open - 1);
      // "[^label]:", its label holding no blank or bracket, opens a note,
      // never a link definition.
      const bool note = footnotes && raw.size() > 1 && raw[0] == '^' &&
                        raw.find_first_of(std::string_view(" \t\r\n\0]", 6)) == std::string_view::npos;
      if (note) {
        label_key(raw.substr(1), key);
        if (!key.empty()) note_at[key] = p;
      } else if (label_keys(raw, key, piped) && !key.empty()) {
        link_at[key] = p;
      }
    }
    auto latest_first = [](const std::unordered_map<std::string, std::size_t>& at,
                           std::vector<std::pair<std::size_t, std::string>>& out) {
      for (const auto& [k, p] : at) out.emplace_back(p, k);
      std::sort(out.begin(), out.end(), std::greater<>());
    };
    latest_first(link_at, links);
    latest_first(note_at, notes);
  }

  // Whether every label written at or after `end` has its first
  // definition read: what follows defines nothing new.
  bool all_known_after(std::size_t end, const LinkDefs& defs, const NoteDefs& notes) {
    while (link < links.size() && defs.known.contains(links[link].second)) ++link;
    while (note < this->notes.size() && notes.by_key.contains(this->notes[note].second)) ++note;
    return (link == links.size() || links[link].first < end) &&
           (note == this->notes.size() || this->notes[note].first < end);
  }

  // Whether every link label of `keys` written at or after `end` has its
  // first definition read.
  bool known_after(std::size_t end, const std::unordered_set<std::string>& keys, const LinkDefs& defs) const {
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) {
      const auto it = link_at.find(k);
      return it == link_at.end() || it->second < end || defs.known.contains(k);
    });
  }
};

// Whether a link that the "]" at `at` of `lines` closes could take, as its
// destination, title or label, bytes that read as inlines might open a
// code span, raw HTML or an autolink: a "`" or "<" there, or a tail that
// may run past its first ")" (a quote, a parenthesis, a bracket). Each
// scan stops at the next bracket, so a paragraph is read once. A link
// forms or not as the labels before it in its paragraph resolve.
bool may_take_code(std::string_view lines, std::size_t at) {
  std::size_t i = at + 1;
  while (i < lines.size() && (lines[i] == ' ' || lines[i] == '\t' || lines[i] == '\n' || lines[i] == '\r')) ++i;
  if (i == lines.size() || (lines[i] != '(' && lines[i] != '[')) return false;
  const bool label = lines[i] == '[';
  for (++i; i < lines.size(); ++i) {
    const char c = lines[i];
    if (c == '\\') {
      ++i;
    } else if (c == (label ? ']' : ')')) {
      return false;
    } else if (c == '`' || c == '<') {
      return true;
    } else if (c == '[') {
      // A label holds no bracket; a destination or title may run on.
      return !label;
    } else if (!label && (c == ']' || c == '(' || c == '"' || c == '\'')) {
      return true;
    }
  }
  return false;
}

// Adds to `keys` the labels of the piece from `begin` to `end` whose
// definitions could move its code, raw HTML or autolinks: those of each
// stretch of lines between blank ones (no paragraph or heading runs past
// one) where a link could take such bytes (may_take_code). False when a
// label cannot be keyed for sure.
bool add_code_label_keys(std::string_view text, std::size_t begin, std::size_t end,
                         std::unordered_set<std::string>& keys) {
  std::size_t from = begin;
  while (from < end) {
    // The next stretch: from its first line that is not blank to the
    // next blank line.
    std::size_t to = from;
    while (to < end) {
      const std::size_t nl = text.find('\n', to);
      const bool blank = is_blank_line(text.substr(to, nl == std::string_view::npos ? nl : nl - to));
      if (blank && to > from) break;
      to = nl == std::string_view::npos || nl + 1 > end ? end : nl + 1;
      if (blank) from = to;
    }
    const std::string_view lines = text.substr(from, to - from);
    for (std::size_t p = lines.find(']'); p != std::string_view::npos; p = lines.find(']', p + 1)) {
      if (!may_take_code(lines, p)) continue;
      if (!for_each_used_key(text, from, to, [&](const std::string& k) { keys.insert(k); })) return false;
      break;
    }
    from = to;
  }
  return true;
}

}  // namespace

thread_local testing::FirstPasses first_passes;

// The first definition of every label of `text`, read piece by piece
// from block structure alone (no inlines), and the ends of those pieces,
// each a place the text may be cut. With `may_stop`, the pass ends where
// every label written after it has its first definition read: the cuts
// then end there. With `wanted`, the offsets of the only pieces a reader
// of code, HTML and blocks parses, it ends past the piece of the last,
// once the labels that could move the code there (add_code_label_keys)
// have their first definitions read or are not defined after.
void read_page_definitions(std::string_view text, std::size_t from, const Options& options, Scratch& scratch,
                           LinkDefs& defs, NoteDefs& notes, std::vector<std::size_t>& cuts, bool may_stop,
                           std::span<const std::size_t> wanted) {
  ++first_passes.passes;
  std::vector<Event> events;
  Document::Pool pool;
  const TableCarry none;
  std::optional<LastWritten> last;
  if (may_stop || !wanted.empty()) last.emplace(text, from, options.footnotes);
  std::unordered_set<std::string> used;
  bool keyed = true;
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
    ++first_passes.pieces;
    const auto outcome = b.read_definitions_only(end == text.size());
    if (outcome == Builder::Outcome::Longer) {
      reach *= 2;
      continue;
    }
    defs.keep_read();
    cuts.push_back(end);
    if (const auto w = std::lower_bound(wanted.begin(), wanted.end(), base); w != wanted.end() && *w < end)
      keyed = keyed && add_code_label_keys(text, base, end, used);
    base = end;
    reach = piece_bytes;
    if (!last || base == text.size()) continue;
    if (may_stop && last->all_known_after(base, defs, notes)) return;
    if (!wanted.empty() && keyed && base > wanted.back() && last->known_after(base, used, defs)) return;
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

}  // namespace skav::markdown::detail

namespace skav::markdown {

testing::FirstPasses testing::first_passes() { return detail::first_passes; }

bool may_hold_link_definition(std::string_view text) {
  for (std::size_t p = text.find("]:"); p != std::string_view::npos; p = text.find("]:", p + 2)) {
    const std::size_t open = text.find_last_of("[]\n", p == 0 ? 0 : p - 1);
    if (p == 0 || open == std::string_view::npos || text[open] != '[') return true;
    // A footnote label is one or more bytes other than blanks.
    const std::string_view label = text.substr(open + 1, p - open - 1);
    if (label.size() < 2 || label[0] != '^' ||
        label.find_first_of(std::string_view(" \t\r\0", 4)) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace skav::markdown
