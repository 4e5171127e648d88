#include "markdown/events.hpp"

#include "markdown/parse_internal.hpp"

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

namespace skav::markdown {

using namespace detail;

static_assert(sizeof(Event) <= 48, "a large page holds millions of events");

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

namespace {

// Inlines whose code, raw HTML and autolinks a definition moves only as
// a link takes its destination, title or label (add_code_label_keys).
bool plain_inlines(const Options& o) { return !o.footnotes && !o.math && !o.tables && !o.autolinks; }

// A text that may define links is cut only when every possible
// definition can be keyed, and none is a footnote's.
// Their first pass also gives the places to cut at, which a selective
// reader needs to pass over pieces unparsed. Gives where the text may
// first be cut, or npos: it is parsed whole.
std::size_t plan_pieces(std::string_view text, const Options& options, const PieceReader* selective, Scratch& scratch,
                        LinkDefs& defs, NoteDefs& notes, std::vector<std::size_t>& cuts) {
  constexpr std::size_t npos = std::string_view::npos;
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
  // A selective reader of a text that defines nothing needs no first pass:
  // a piece it wants is checked by its own parse, one it does not by its
  // block structure alone. With tables, the pass finds where rows may be cut.
  // A reader of every piece needs the pass only as far as a definition
  // may be new; past it, its own parse checks where it cuts.
  if (defines || (selective && options.tables))
    read_page_definitions(text, from, options, scratch, defs, notes, cuts, !selective,
                          selective && !selective->reads_references() && plain_inlines(options)
                              ? selective->wanted_at()
                              : std::span<const std::size_t>());
  defs.active = defines;
  return from;
}

// Most texts need about this much; reserving it spares the regrowth. A
// reader holds a piece at a time, unless the text is never cut; real
// pages held whole run to an event every 14 bytes.
void reserve_room(std::size_t size, bool reader, bool cuttable, std::vector<Event>& events, Document::Pool& pool) {
  const std::size_t held = reader && cuttable ? std::min(size, 4 * piece_bytes) : size;
  pool.reserve_first(held + 64);
  events.reserve(held / (cuttable ? 24 : 12) + 16);
}

// Whether the piece from `base` ends at a cut the first pass found.
bool at_first_pass_cut(std::size_t base, const std::vector<std::size_t>& cuts) {
  return !cuts.empty() && base < cuts.back();
}

// Where the piece from `base` ends: at the next cut the first pass found,
// or at the first place to cut past `reach`; the text's end otherwise.
Cut piece_end(std::string_view text, std::size_t base, std::size_t reach, std::size_t pieces_from, std::size_t row_from,
              bool rows, const std::vector<std::size_t>& cuts) {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t end = text.size();
  bool row_cut = false;
  if (pieces_from != npos && at_first_pass_cut(base, cuts)) {
    end = *std::upper_bound(cuts.begin(), cuts.end(), base);
  } else if (pieces_from != npos && text.size() - base > reach) {
    const Cut cut = next_cut(text, std::max({base + reach, pieces_from, row_from}), rows);
    if (cut.at != npos) {
      end = cut.at;
      row_cut = cut.in_table;
    }
  }
  return {end, row_cut};
}

// Whether the piece of `text` from `base` to `end` (not its last) ends
// where a block does, by its block structure alone.
bool block_cut_holds(std::string_view text, std::size_t base, std::size_t end, const Options& options,
                     Scratch& scratch) {
  std::vector<Event> events;
  Document::Pool pool;
  LinkDefs defs;
  Options piece_options = options;
  if (base > 0) piece_options.metadata_blocks = false;
  const TableCarry no_carry;  // the builder keeps a reference: it must outlive it
  Builder b(text.substr(0, end), base, piece_options, scratch, events, pool, no_carry, &defs, nullptr);
  return b.read_definitions_only(false) == Builder::Outcome::Done;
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
  LinkDefs defs;
  NoteDefs notes;
  std::vector<std::size_t> cuts;
  const bool selective = reader && reader->selective();
  std::size_t pieces_from = plan_pieces(text, options, selective ? reader : nullptr, scratch, defs, notes, cuts);
  // Nothing past the last piece a reader wants is parsed for it.
  const std::size_t last_wanted =
      selective && !reader->wanted_at().empty() ? reader->wanted_at().back() : std::string_view::npos;
  reserve_room(text.size(), reader != nullptr, pieces_from != npos, events, pool);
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
    if (last_wanted != npos && base > last_wanted) return;
    // Without tables no piece ends in one.
    const Cut piece = piece_end(text, base, reach, pieces_from, row_from, row_tries > 0 && options.tables, cuts);
    const std::size_t end = piece.at;
    const bool row_cut = piece.in_table;
    const bool checked = at_first_pass_cut(base, cuts);
    if (selective && !reader->wants(base, end)) {
      if (end == text.size()) return;
      if (pieces_from != npos && !checked && !block_cut_holds(text, base, end, options, scratch)) {
        reach *= 2;
        continue;
      }
      base = end;
      reach = piece_bytes;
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
    const auto outcome = b.run(pieces_from != npos, last || checked, row_cut);
    if ((outcome == Builder::Outcome::Longer || outcome == Builder::Outcome::NotInTable) && checked) {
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
  auto largest =
      std::max_element(blocks_.begin(), blocks_.end(), [](const Block& a, const Block& b) { return a.size < b.size; });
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
