/*
 * Keeps a text as per-agent runs of insert and delete operations and derives from them a character
 * order that depends on the operations and agent names, not on arrival. An operation is named by
 * its agent and sequence number, and inserts form a tree in which a run hangs to the left or right
 * of an earlier character. Local edits append operations and patch the chunked piece list in
 * place, while decode, merge and at put entries in place first and then rebuild the list from the
 * tree. Deleted characters stay in the list as hidden pieces, because other inserts can hang on
 * them.
 */
#include "crdt/oplog.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "leaf/utf8.hpp"

namespace skav::crdt {

namespace {

// Rebuilt chunks stop at half the maximum, so edits can add pieces for a while before a split is
// due.
constexpr std::size_t kChunkTarget = 64;  // pieces per chunk after a rebuild
constexpr std::size_t kChunkMax = 128;    // a chunk above this splits in two
constexpr int kMaxVarintBytes = 5;        // every number of the encoding fits 35 bits

// Seven bits per byte, lowest first, with the top bit set on every byte but the last: 300 becomes
// AC 02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Folds the sign into the lowest bit so that short distances in either direction take few bytes:
// 0, -1, 1, -2 become 0, 1, 2, 3.
std::uint64_t zigzag(std::int64_t d) {
  return (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63);
}
std::int64_t unzigzag(std::uint64_t z) { return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1); }

// A bounds-checked reader of the encoding; the first failure sticks.
struct Bytes {
  std::string_view s;
  std::size_t pos = 0;
  std::string error;

  std::size_t left() const { return s.size() - pos; }
  // Returns false so that a reader can fail and return in one statement. A later failure leaves
  // the first message in place.
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool byte(std::uint8_t& out) {
    if (pos >= s.size()) return fail("truncated log");
    out = static_cast<std::uint8_t>(s[pos++]);
    return true;
  }
  // Minimal LEB128 only, so that one number has one form.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
      std::uint8_t b;
      if (!byte(b)) return false;
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        // A zero byte after the first adds no bits, so 80 00 is refused and zero has the single
        // form 00.
        if (b == 0 && i > 0) return fail(fmt::format("malformed number at byte {}", pos - 1));
        return true;
      }
    }
    return fail(fmt::format("malformed number at byte {}", pos - 1));
  }
  // A count of things that each take at least `each` bytes.
  bool count(std::uint64_t& out, std::uint64_t each, const char* what) {
    if (!varint(out)) return false;
    // Dividing the bytes left, rather than multiplying the count, cannot overflow. It also bounds
    // what a caller allocates or loops over by the real size of the input. `each` must not be
    // zero.
    if (out > left() / each) return fail(fmt::format("{} count {} exceeds the {} bytes left", what, out, left()));
    return true;
  }
};

}  // namespace

// ---- CharArray ----

void CharArray::widen(int width) {
  // at() still reads with the old width here, so bytes_ and width_ may change only after the whole
  // copy is done.
  std::vector<std::uint8_t> wider(size_ * static_cast<std::size_t>(width));
  for (std::size_t i = 0; i < size_; ++i) {
    char32_t c = at(i);
    if (width == 2) {
      char16_t v = static_cast<char16_t>(c);
      std::memcpy(wider.data() + i * 2, &v, 2);
    } else {
      std::memcpy(wider.data() + i * 4, &c, 4);
    }
  }
  bytes_ = std::move(wider);
  width_ = width;
}

void CharArray::push(char32_t c) {
  // One width serves the whole array and follows the widest character pushed: U+00E9 needs 1 byte,
  // U+20AC 2 and U+1F600 4. A single wide character therefore re-encodes everything before it.
  int need = c < 0x100 ? 1 : c < 0x10000 ? 2 : 4;
  if (need > width_) widen(need);
  std::size_t at_byte = size_ * static_cast<std::size_t>(width_);
  bytes_.resize(at_byte + static_cast<std::size_t>(width_));
  if (width_ == 1) {
    bytes_[at_byte] = static_cast<std::uint8_t>(c);
  } else if (width_ == 2) {
    char16_t v = static_cast<char16_t>(c);
    std::memcpy(bytes_.data() + at_byte, &v, 2);
  } else {
    std::memcpy(bytes_.data() + at_byte, &c, 4);
  }
  ++size_;
}

// Drops characters from the end and keeps the current width, even if the wide ones are gone.
// insert uses this to take back characters it pushed before it failed.
void CharArray::truncate(std::size_t n) {
  if (n >= size_) return;
  size_ = n;
  bytes_.resize(n * static_cast<std::size_t>(width_));
}

void CharArray::append_utf8(std::string& out, std::size_t from, std::size_t count) const {
  if (width_ == 1) {
    // At width 1 a character index is also a byte offset, and each value is a code point below
    // 0x100. Those need at most two UTF-8 bytes: E9 becomes C3 A9.
    const std::uint8_t* p = bytes_.data() + from;
    for (std::size_t i = 0; i < count; ++i) {
      if (p[i] < 0x80) {
        out.push_back(static_cast<char>(p[i]));
      } else {
        out.push_back(static_cast<char>(0xC0 | (p[i] >> 6)));
        out.push_back(static_cast<char>(0x80 | (p[i] & 0x3F)));
      }
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) leaf::utf8::append(out, at(from + i));
}

// Compares code points rather than bytes, since the two arrays may hold the same characters at
// different widths. Both ranges must lie inside their arrays.
bool CharArray::equal_range(std::size_t from, const CharArray& other, std::size_t other_from, std::size_t count) const {
  for (std::size_t i = 0; i < count; ++i)
    if (at(from + i) != other.at(other_from + i)) return false;
  return true;
}

// ---- agents and entries ----

TextLog::TextLog() = default;

// kRoot doubles as "not found", so it can never be the id of a real agent.
std::uint16_t TextLog::find_agent(std::string_view name) const {
  auto it = agent_ids_.find(std::string(name));
  return it == agent_ids_.end() ? kRoot : it->second;
}

// Finds or registers an agent. The id is its index in agents_ and means something in this log
// only; another log may number the same names differently, which is why merge and encode go by
// name.
Result<std::uint16_t> TextLog::agent(std::string_view name) {
  if (auto id = find_agent(name); id != kRoot) return id;
  if (name.empty() || name.size() > kMaxAgentName)
    return fail(fmt::format("agent name of {} bytes (1 to {} allowed)", name.size(), kMaxAgentName));
  if (!leaf::utf8::is_valid(name)) return fail("agent name is not valid UTF-8");
  if (agents_.size() >= kMaxAgents) return fail(fmt::format("a log holds at most {} agents", kMaxAgents));
  auto id = static_cast<std::uint16_t>(agents_.size());
  agents_.push_back(Agent{std::string(name), {}, {}, 0});
  agent_ids_.emplace(std::string(name), id);
  return id;
}

// An agent's entries cover the numbers from 0 to count - 1 without gaps, so the entry holding seq
// is the last one that starts at or before it. The newest entry is tried before the binary search.
// Null means seq is not held.
const TextLog::Entry* TextLog::entry_at(std::uint16_t a, std::uint32_t seq) const {
  const auto& es = agents_[a].entries;
  if (es.empty() || seq >= agents_[a].count) return nullptr;
  const Entry& last = es.back();
  if (seq >= last.seq) return &last;
  auto it = std::upper_bound(es.begin(), es.end(), seq, [](std::uint32_t s, const Entry& e) { return s < e.seq; });
  return &*(it - 1);
}

// Counts the agent's inserted characters numbered below seq, which is also the index in `chars` of
// an inserted seq. With an insert of 5, a delete of 2 and an insert of 3, seq 6 gives 5 and seq 8
// gives 5 + 1 = 6.
std::uint64_t TextLog::inserts_before(std::uint16_t a, std::uint64_t seq) const {
  const Agent& A = agents_[a];
  if (seq >= A.count) return A.chars.size();
  const Entry* e = entry_at(a, static_cast<std::uint32_t>(seq));
  return e->del ? e->coff : e->coff + (seq - e->seq);
}

// Each insert in the range raises the count by one and a delete leaves it alone, so the difference
// equals len exactly when the range holds no delete.
bool TextLog::all_inserts(std::uint16_t a, std::uint64_t seq, std::uint64_t len) const {
  if (a >= agents_.size() || seq + len > agents_[a].count) return false;
  return inserts_before(a, seq + len) - inserts_before(a, seq) == len;
}

// Inside a run each character is the right child of the one before it, and that link is not stored
// in right_parents_. Both places must be asked. seq has to name an inserted character.
bool TextLog::has_right_child(std::uint16_t a, std::uint32_t seq) const {
  const Entry* e = entry_at(a, seq);
  if (e && seq + 1 < e->seq + e->len) return true;
  return right_parents_.count(key(a, seq)) != 0;
}

// Records n inserts as operations. Their characters must already be at the end of A.chars, because
// the offset is worked out from its size. The piece list is left to the caller.
void TextLog::push_insert(std::uint16_t a, std::uint32_t n, std::uint16_t pa, std::uint32_t ps, bool right) {
  Agent& A = agents_[a];
  std::uint32_t coff = static_cast<std::uint32_t>(A.chars.size() - n);
  if (!A.entries.empty()) {
    Entry& last = A.entries.back();
    // A right child of the agent's own last insert just lengthens the run. decode refuses a log in
    // which such a run is left in two entries, so this folding is part of the format and not only
    // a saving.
    if (!last.del && right && pa == a && ps + 1 == last.seq + last.len) {
      last.len += n;
      A.count += n;
      return;
    }
  }
  A.entries.push_back(Entry{A.count, n, ps, coff, pa, 0, static_cast<std::uint8_t>(right ? 1 : 0)});
  if (right && pa != kRoot) right_parents_.insert(key(pa, ps));
  A.count += n;
}

// Appends one delete of character t of agent ta, joining it to the last run where it continues it.
// Runs go either way and ref_seq is the lowest target in both: deleting 4, 5, 6 gives ref_seq 4
// and flag 0, deleting 7, 6, 5 gives ref_seq 5 and flag 1.
void TextLog::push_delete_one(std::uint16_t a, std::uint16_t ta, std::uint32_t t) {
  Agent& A = agents_[a];
  if (!A.entries.empty()) {
    Entry& e = A.entries.back();
    if (e.del && e.ref_agent == ta) {
      if (e.flag == 0 && t == e.ref_seq + e.len) {
        ++e.len;
        ++A.count;
        return;
      }
      // A run of one has no direction yet, so it may still turn backward; a forward run of two or
      // more may not.
      if ((e.len == 1 || e.flag == 1) && t + 1 == e.ref_seq) {
        e.ref_seq = t;
        ++e.len;
        e.flag = 1;
        ++A.count;
        return;
      }
    }
  }
  // A delete adds no characters, so its offset is the number inserted so far. inserts_before
  // relies on that.
  A.entries.push_back(Entry{A.count, 1, t, static_cast<std::uint32_t>(A.chars.size()), ta, 1, 0});
  ++A.count;
}

// ---- the sequence ----

TextLog::Loc TextLog::locate(std::uint64_t vi) const {
  // Finds the visible character vi, which must be below visible_. The walk starts from the chunk
  // of the last lookup, so nearby edits stay cheap. cur_start_ must equal the visible count of the
  // chunks before cur_chunk_; edits keep this true by changing that chunk or later ones, or by
  // resetting the cursor.
  std::size_t c = cur_chunk_;
  std::uint64_t start = cur_start_;
  if (c >= chunks_.size()) c = 0, start = 0;
  while (vi < start) {
    --c;
    start -= chunks_[c].visible;
  }
  while (vi >= start + chunks_[c].visible) {
    start += chunks_[c].visible;
    ++c;
  }
  cur_chunk_ = c;
  cur_start_ = start;
  std::uint64_t rem = vi - start;
  const auto& ps = chunks_[c].pieces;
  for (std::size_t p = 0;; ++p) {
    // Hidden pieces hold no position in the visible text, so they are passed without using up any
    // of rem.
    if (ps[p].deleted) continue;
    if (rem < ps[p].len) return {c, p, static_cast<std::uint32_t>(rem)};
    rem -= ps[p].len;
  }
}

// Cuts a piece in two before its character `off`. Both halves keep the deleted flag, so the
// chunk's visible count stays as it is. The insertion can move the vector, so references to pieces
// must be taken again afterwards.
void TextLog::split_piece(std::size_t c, std::size_t p, std::uint32_t off) {
  auto& ps = chunks_[c].pieces;
  Piece tail = ps[p];
  tail.seq += off;
  tail.coff += off;
  tail.len -= off;
  ps[p].len = off;
  ps.insert(ps.begin() + static_cast<std::ptrdiff_t>(p + 1), tail);
}

void TextLog::insert_piece(std::size_t c, std::size_t p, const Piece& piece) {
  auto& ps = chunks_[c].pieces;
  ps.insert(ps.begin() + static_cast<std::ptrdiff_t>(p), piece);
  if (!piece.deleted) chunks_[c].visible += piece.len;
}

// Joins neighbours that continue each other and splits an overfull chunk.
void TextLog::fix_chunk(std::size_t c) {
  // Pieces are compacted in place, with w at the last one kept. Agent, deleted flag, numbers and
  // character offsets must all carry on, since one piece stands for one unbroken stretch of each.
  auto& ps = chunks_[c].pieces;
  std::size_t w = 0;
  for (std::size_t r = 1; r < ps.size(); ++r) {
    Piece& last = ps[w];
    const Piece& p = ps[r];
    if (p.agent == last.agent && p.deleted == last.deleted && p.seq == last.seq + last.len &&
        p.coff == last.coff + last.len) {
      last.len += p.len;
    } else {
      ps[++w] = p;
    }
  }
  if (!ps.empty()) ps.resize(w + 1);
  if (ps.size() <= kChunkMax) return;
  Chunk tail;
  // A chunk of 129 pieces becomes one of 64 and one of 65. The new chunk goes after c, so the
  // indices and visible counts of earlier chunks still hold.
  tail.pieces.assign(ps.begin() + static_cast<std::ptrdiff_t>(kChunkTarget), ps.end());
  ps.resize(kChunkTarget);
  for (const auto& p : tail.pieces)
    if (!p.deleted) tail.visible += p.len;
  chunks_[c].visible -= tail.visible;
  chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c + 1), std::move(tail));
}

// Appends the text as one run of operations and places it before the visible character pos, or at
// the end when pos equals visible_. The characters are pushed first and cut off again on failure,
// so a refused insert leaves no operation behind.
Status TextLog::insert(std::uint16_t a, std::uint64_t pos, std::string_view utf8) {
  if (a >= agents_.size()) return fail("insert: unknown agent");
  if (pos > visible_) return fail(fmt::format("insert: position {} outside text of {} characters", pos, visible_));
  Agent& A = agents_[a];
  std::size_t before = A.chars.size();
  const auto* b = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = b + utf8.size();
  while (b < end) {
    auto d = leaf::utf8::decode(b, end);
    if (!d.valid) {
      A.chars.truncate(before);
      return fail("insert: text is not valid UTF-8");
    }
    A.chars.push(d.code_point);
    b += d.length;
  }
  std::uint64_t n64 = A.chars.size() - before;
  if (n64 == 0) return {};
  if (A.count + n64 > kMaxSeq) {
    A.chars.truncate(before);
    return fail(fmt::format("insert: agent {} would exceed {} operations", A.name, kMaxSeq));
  }
  auto n = static_cast<std::uint32_t>(n64);
  std::uint32_t s = A.count;
  Piece piece{s, n, static_cast<std::uint32_t>(before), a, 0};

  if (pos == 0) {
    // The first run of an empty log hangs on the root. Otherwise the text becomes the left child
    // of the very first item, deleted or not, which puts it ahead of everything. The test is on
    // items_ because a log whose characters are all deleted still has a first item.
    if (items_ == 0) {
      push_insert(a, n, kRoot, 0, true);
    } else {
      const Piece& r = chunks_[0].pieces[0];
      push_insert(a, n, r.agent, r.seq, false);
    }
    if (chunks_.empty()) chunks_.emplace_back();
    insert_piece(0, 0, piece);
    fix_chunk(0);
    cur_chunk_ = 0;
    cur_start_ = 0;
  } else {
    // The new text belongs right after the visible character at pos - 1, called L below, and
    // therefore ahead of any deleted characters that follow L.
    Loc l = locate(pos - 1);
    Piece& lp = chunks_[l.chunk].pieces[l.piece];
    std::uint16_t la = lp.agent;
    std::uint32_t ls = lp.seq + l.off;
    // If L already has something on its right, another right child would be ordered against it by
    // agent name and could land behind it. The text then becomes the left child of the item that
    // follows L. If L has nothing there, it becomes L's right child.
    if (has_right_child(la, ls)) {
      // The next item follows L in its piece or starts the next piece.
      std::uint16_t ra;
      std::uint32_t rs;
      if (l.off + 1 < lp.len) {
        ra = la;
        rs = ls + 1;
      } else {
        // The following piece may be in a later chunk. The search ends because a right child of L
        // is known to stand somewhere after it.
        std::size_t c = l.chunk, p = l.piece + 1;
        while (p >= chunks_[c].pieces.size()) ++c, p = 0;
        ra = chunks_[c].pieces[p].agent;
        rs = chunks_[c].pieces[p].seq;
      }
      push_insert(a, n, ra, rs, false);
    } else {
      push_insert(a, n, la, ls, true);
    }
    // Typing on at the end of the agent's newest piece lengthens that piece, with no vector
    // insertion and no chunk repair. The offset is checked along with the number because both must
    // continue.
    if (l.off + 1 == lp.len && lp.agent == a && lp.seq + lp.len == s && lp.coff + lp.len == before) {
      lp.len += n;
      chunks_[l.chunk].visible += n;
    } else {
      // Text that lands inside a piece first cuts it after L, so that the new piece can go between
      // the halves.
      if (l.off + 1 < lp.len) split_piece(l.chunk, l.piece, l.off + 1);
      insert_piece(l.chunk, l.piece + 1, piece);
      fix_chunk(l.chunk);
    }
  }
  visible_ += n;
  items_ += n;
  text_stale_ = true;
  return {};
}

// Hides count visible characters from pos on and logs one delete for each. The checks come before
// any change, and the range test subtracts so that a huge count cannot wrap around.
Status TextLog::remove(std::uint16_t a, std::uint64_t pos, std::uint64_t count) {
  if (a >= agents_.size()) return fail("remove: unknown agent");
  if (count == 0) return {};
  if (pos > visible_ || count > visible_ - pos)
    return fail(fmt::format("remove: range {}+{} outside text of {} characters", pos, count, visible_));
  if (agents_[a].count + count > kMaxSeq)
    return fail(fmt::format("remove: agent {} would exceed {} operations", agents_[a].name, kMaxSeq));
  Loc l = locate(pos);
  std::size_t c = l.chunk, p = l.piece, first_chunk = l.chunk;
  std::uint32_t off = l.off;
  std::uint64_t rem = count;
  while (rem > 0) {
    if (p >= chunks_[c].pieces.size()) {
      ++c;
      p = 0;
      continue;
    }
    if (chunks_[c].pieces[p].deleted) {
      ++p;
      continue;
    }
    // off can be nonzero only at the first piece. Removing 2 from position 1 of a 5-character
    // piece cuts it into 1 and 4, then the 4 into 2 and 2, and hides the middle one.
    if (off > 0) {
      split_piece(c, p, off);
      ++p;
      off = 0;
      continue;
    }
    auto k = static_cast<std::uint32_t>(std::min<std::uint64_t>(rem, chunks_[c].pieces[p].len));
    if (k < chunks_[c].pieces[p].len) split_piece(c, p, k);
    Piece& piece = chunks_[c].pieces[p];
    // The piece stays where it is, as other inserts may have its characters as parents.
    piece.deleted = 1;
    chunks_[c].visible -= k;
    // Characters are logged one by one so that push_delete_one can join them to each other and to
    // the agent's previous delete.
    for (std::uint32_t i = 0; i < k; ++i) push_delete_one(a, piece.agent, piece.seq + i);
    rem -= k;
    ++p;
  }
  // Goes from the last touched chunk to the first, because fix_chunk may add a chunk after i,
  // which would shift the indices of chunks not yet done.
  for (std::size_t i = c + 1; i-- > first_chunk;) fix_chunk(i);
  visible_ -= count;
  text_stale_ = true;
  return {};
}

const std::string& TextLog::text() const {
  // Every successful edit or rebuild marks the cache stale, and the text is put together again on
  // the next request. The returned reference shows the new text after that request.
  if (text_stale_) {
    text_.clear();
    text_.reserve(visible_);
    for (const auto& c : chunks_)
      for (const auto& p : c.pieces)
        if (!p.deleted) agents_[p.agent].chars.append_utf8(text_, p.coff, p.len);
    text_stale_ = false;
  }
  return text_;
}

// ---- checkout: the sequence from the operations ----

// The inserted characters in document order, as pieces: the insert tree
// walked depth first, siblings by side, then agent name, then sequence.
Result<std::vector<TextLog::Piece>> TextLog::document_order(std::uint64_t& items) {
  std::size_t n_agents = agents_.size();
  // Agent ranks by name: the order of siblings.
  std::vector<std::uint16_t> by_name(n_agents);
  // Siblings are ordered by agent name, because ids depend on the order in which a log met its
  // agents. With ids, two logs holding the same operations could show different texts.
  for (std::size_t i = 0; i < n_agents; ++i) by_name[i] = static_cast<std::uint16_t>(i);
  std::sort(by_name.begin(), by_name.end(),
            [&](std::uint16_t x, std::uint16_t y) { return agents_[x].name < agents_[y].name; });
  std::vector<std::uint16_t> rank(n_agents);
  for (std::size_t i = 0; i < n_agents; ++i) rank[by_name[i]] = static_cast<std::uint16_t>(i);

  // One record per insert run, giving its parent (pa, ps), its side (0 left, 1 right), and the
  // agent rank, number and entry index of the run itself.
  struct Att {
    std::uint32_t ps;
    std::uint32_t cseq;
    std::uint32_t centry;
    std::uint16_t pa;
    std::uint16_t crank;
    std::uint16_t cagent;
    std::uint8_t side;
  };
  std::vector<Att> att;
  // Rebuilt from the entries here, since decode and at fill in entries without going through
  // push_insert.
  right_parents_.clear();
  std::size_t insert_entries = 0;
  items = 0;
  for (std::size_t a = 0; a < n_agents; ++a) {
    const auto& es = agents_[a].entries;
    for (std::size_t i = 0; i < es.size(); ++i) {
      const Entry& e = es[i];
      if (e.del) continue;
      ++insert_entries;
      items += e.len;
      att.push_back(Att{e.ref_agent == kRoot ? 0 : e.ref_seq, e.seq, static_cast<std::uint32_t>(i), e.ref_agent,
                        rank[a], static_cast<std::uint16_t>(a), e.flag});
      if (e.flag && e.ref_agent != kRoot) right_parents_.insert(key(e.ref_agent, e.ref_seq));
    }
  }
  auto order = [](const Att& x, const Att& y) {
    return std::tie(x.pa, x.ps, x.side, x.crank, x.cseq) < std::tie(y.pa, y.ps, y.side, y.crank, y.cseq);
  };
  std::sort(att.begin(), att.end(), order);
  // The sort puts the children of one parent and side next to each other, already in sibling
  // order, so a list of siblings is just an index range in att.
  auto range_of = [&](std::uint16_t pa, std::uint32_t ps, std::uint8_t side) {
    auto lo = std::lower_bound(att.begin(), att.end(), std::make_tuple(pa, ps, side),
                               [](const Att& x, const auto& k) { return std::tie(x.pa, x.ps, x.side) < k; });
    auto hi = lo;
    while (hi != att.end() && hi->pa == pa && hi->ps == ps && hi->side == side) ++hi;
    return std::make_pair(static_cast<std::size_t>(lo - att.begin()), static_cast<std::size_t>(hi - att.begin()));
  };

  std::vector<Piece> out;
  // Runs that meet in document order and continue each other in numbers and offsets come out as
  // one piece, even when they were separate entries.
  auto emit = [&](std::uint16_t a, std::uint32_t seq, std::uint32_t coff, std::uint32_t len) {
    if (!out.empty()) {
      Piece& l = out.back();
      if (l.agent == a && l.seq + l.len == seq && l.coff + l.len == coff) {
        l.len += len;
        return;
      }
    }
    out.push_back(Piece{seq, len, coff, a, 0});
  };

  // The walk keeps its own stack, so a deeply nested tree cannot exhaust the call stack. The last
  // frame pushed runs first, so whatever must come later in the text is pushed earlier.
  struct Frame {
    std::size_t k, kend;  // a list of siblings in att
    std::uint32_t entry, i;
    std::uint16_t agent;
    std::uint8_t run;   // 0: the list, 1: a run from char i
    std::uint8_t emit;  // run: its left children are done, char i is next
  };
  std::vector<Frame> stack;
  auto push_list = [&](std::size_t k, std::size_t kend) {
    if (k < kend) stack.push_back(Frame{k, kend, 0, 0, 0, 0, 0});
  };
  // The root has no place in the text, so only its right side is walked; parse_log refuses an
  // insert at the root with the left flag.
  auto root = range_of(kRoot, 0, 1);
  push_list(root.first, root.second);
  std::size_t visited = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (!f.run) {
      const Att& child = att[f.k];
      // The rest of the list goes under the child, so the child's whole subtree is written before
      // its next sibling.
      if (f.k + 1 < f.kend) stack.push_back(Frame{f.k + 1, f.kend, 0, 0, 0, 0, 0});
      stack.push_back(Frame{0, 0, child.centry, 0, child.cagent, 1, 0});
      ++visited;
      continue;
    }
    const std::uint16_t a = f.agent;
    const Entry& e = agents_[a].entries[f.entry];
    std::uint32_t i = f.i;
    bool emit_next = f.emit;
    for (;;) {
      if (!emit_next) {
        // Chars up to the next one with children of their own go out at once.
        auto it = std::lower_bound(
            att.begin(), att.end(), std::make_pair(a, e.seq + i),
            [](const Att& x, const auto& k) { return std::tie(x.pa, x.ps) < std::tie(k.first, k.second); });
        // j is the next character of the run that some other run names as parent. A run of 100
        // characters with a child only at index 40 goes out as 0 to 39 in one step, and then 40 is
        // handled on its own.
        std::uint32_t j = e.len;
        if (it != att.end() && it->pa == a && it->ps < e.seq + e.len) j = it->ps - e.seq;
        if (j > i) emit(a, e.seq + i, e.coff + i, j - i);
        i = j;
        if (i == e.len) break;
        auto left = range_of(a, e.seq + i, 0);
        // Left children stand before their parent. The run is put back first with emit set, so
        // that character i itself comes next once they are done and its left side is not walked
        // again.
        if (left.first < left.second) {
          stack.push_back(Frame{0, 0, f.entry, i, a, 1, 1});
          push_list(left.first, left.second);
          break;
        }
      }
      emit_next = false;
      emit(a, e.seq + i, e.coff + i, 1);
      auto right = range_of(a, e.seq + i, 1);
      // The next character of the run is an unstored right child of this one and must take its
      // place among the stored ones by the same order of rank and number.
      if (i + 1 < e.len) {
        // Siblings ordered before the run's next char come first; those
        // after it follow the rest of the run.
        std::size_t m = right.first;
        while (m < right.second && std::tie(att[m].crank, att[m].cseq) < std::make_tuple(rank[a], e.seq + i + 1)) ++m;
        // Pushed from last to first: the siblings after the next character, then the rest of the
        // run, then the siblings before it. With none before it, the loop simply goes on along the
        // run.
        push_list(m, right.second);
        if (right.first < m) {
          stack.push_back(Frame{0, 0, f.entry, i + 1, a, 1, 0});
          push_list(right.first, m);
          break;
        }
        ++i;
        continue;
      }
      push_list(right.first, right.second);
      break;
    }
  }
  // Runs that are each other's ancestors are never reached from the root, so fewer are visited
  // than exist.
  if (visited != insert_entries) return fail("insert tree has a cycle");
  return out;
}

// Deleted characters, as sorted and merged ranges of each agent's inserted
// characters.
TextLog::DeletedRanges TextLog::deleted_ranges() const {
  const std::size_t n_agents = agents_.size();
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> gone(n_agents);
  for (std::size_t a = 0; a < n_agents; ++a)
    for (const Entry& e : agents_[a].entries)
      if (e.del) {
        // Delete targets are numbered among all operations, while pieces and ranges count inserted
        // characters. The targets of one run are all inserts, so they are also adjacent in that
        // count and one half-open range covers them.
        auto c0 = static_cast<std::uint32_t>(inserts_before(e.ref_agent, e.ref_seq));
        gone[e.ref_agent].emplace_back(c0, c0 + e.len);
      }
  for (auto& g : gone) {
    std::sort(g.begin(), g.end());
    std::size_t w = 0;
    for (std::size_t r = 0; r < g.size(); ++r) {
      // Two agents can delete the same character, so ranges may overlap: [2,5) and [4,7) become
      // [2,7). Touching ranges are joined too, and lay_out can then step through them once, in
      // order.
      if (w > 0 && g[r].first <= g[w - 1].second) {
        g[w - 1].second = std::max(g[w - 1].second, g[r].second);
      } else {
        g[w++] = g[r];
      }
    }
    g.resize(w);
  }
  return gone;
}

// The sequence from the pieces in document order: each split where its
// characters turn deleted or visible, then packed into chunks.
void TextLog::lay_out(const std::vector<Piece>& out, const DeletedRanges& gone, std::uint64_t items) {
  chunks_.clear();
  visible_ = 0;
  items_ = items;
  auto add = [&](const Piece& p) {
    // Pieces are joined within a chunk only; a full chunk is closed even if the next piece would
    // continue its last one.
    if (chunks_.empty() || chunks_.back().pieces.size() >= kChunkTarget) chunks_.emplace_back();
    Chunk& c = chunks_.back();
    if (!c.pieces.empty()) {
      Piece& l = c.pieces.back();
      if (l.agent == p.agent && l.deleted == p.deleted && l.seq + l.len == p.seq && l.coff + l.len == p.coff) {
        l.len += p.len;
        if (!p.deleted) c.visible += p.len, visible_ += p.len;
        return;
      }
    }
    c.pieces.push_back(p);
    if (!p.deleted) c.visible += p.len, visible_ += p.len;
  };
  for (const Piece& p : out) {
    const auto& g = gone[p.agent];
    std::uint32_t c = p.coff, end = p.coff + p.len;
    // Finds the first deleted range starting after c, then steps back if the range before it still
    // reaches past c.
    auto it = std::upper_bound(g.begin(), g.end(), std::make_pair(c, 0xFFFFFFFFu));
    if (it != g.begin() && (it - 1)->second > c) --it;
    while (c < end) {
      std::uint32_t next;
      std::uint8_t del;
      // Alternates between deleted and visible stretches. A piece over offsets 10 to 20 with
      // [12,15) deleted yields 10 to 12 visible, 12 to 15 hidden and 15 to 20 visible.
      if (it != g.end() && it->first <= c) {
        next = std::min(end, it->second);
        del = 1;
        ++it;
      } else {
        next = it != g.end() ? std::min(end, it->first) : end;
        del = 0;
      }
      add(Piece{p.seq + (c - p.coff), next - c, c, p.agent, del});
      c = next;
    }
  }
  cur_chunk_ = 0;
  cur_start_ = 0;
  text_stale_ = true;
}

// Derives the chunks from the entries alone. An order that cannot be completed is reported before
// lay_out replaces the chunks.
Status TextLog::rebuild() {
  std::uint64_t items = 0;
  auto order = document_order(items);
  if (!order) return fail(order.error());
  lay_out(*order, deleted_ranges(), items);
  return {};
}

// ---- encoding ----

std::string TextLog::encode() const {
  // Agents are written by name and those without operations are left out, so the bytes do not
  // depend on the order in which this log met them. References use the rank in this list instead
  // of the local id.
  std::vector<std::uint16_t> order;
  for (std::size_t i = 0; i < agents_.size(); ++i)
    if (agents_[i].count > 0) order.push_back(static_cast<std::uint16_t>(i));
  std::sort(order.begin(), order.end(),
            [&](std::uint16_t x, std::uint16_t y) { return agents_[x].name < agents_[y].name; });
  std::vector<std::uint32_t> rank(agents_.size(), 0);
  for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::uint32_t>(i);

  std::string out;
  out.push_back(static_cast<char>(kLogFormat));
  put_varint(out, order.size());
  for (auto a : order) {
    put_varint(out, agents_[a].name.size());
    out += agents_[a].name;
  }
  std::string content;
  for (auto a : order) {
    const Agent& A = agents_[a];
    put_varint(out, A.entries.size());
    for (const Entry& e : A.entries) {
      // The head packs length, kind and direction: a forward delete of 3 is 3 * 4 + 2 = 14.
      put_varint(out, (static_cast<std::uint64_t>(e.len) << 2) | (static_cast<std::uint64_t>(e.del) << 1) | e.flag);
      std::uint64_t ref = e.ref_seq;
      if (e.del) {
        put_varint(out, rank[e.ref_agent]);
        if (e.flag) ref = e.ref_seq + e.len - 1;  // the first character deleted
      } else {
        // An insert stores its parent's rank plus one, which leaves 0 free for the root. The root
        // has no sequence number, so none is written. Deletes have no such case and store the
        // plain rank.
        if (e.ref_agent == kRoot) {
          put_varint(out, 0);
          continue;
        }
        put_varint(out, rank[e.ref_agent] + 1);
      }
      // A reference into the agent's own run is written as a distance back, which is small when
      // the agent works near its latest text. From seq 10, a reference to 7 is 10 - 1 - 7 = 2 and
      // is stored as 4.
      if (e.ref_agent == a) {
        put_varint(out, zigzag(static_cast<std::int64_t>(e.seq) - 1 - static_cast<std::int64_t>(ref)));
      } else {
        put_varint(out, ref);
      }
    }
    content.clear();
    // The agent's characters follow its entries as one block of UTF-8, so no entry has to carry
    // text.
    A.chars.append_utf8(content, 0, A.chars.size());
    put_varint(out, content.size());
    out += content;
  }
  return out;
}

namespace {

// What the first pass over an encoding keeps: per agent its operation count
// and its delete runs, so that references can be checked before anything of
// size is allocated.
struct Outline {
  struct Run {
    std::uint32_t seq, len;
  };
  std::vector<std::uint32_t> counts;     // per agent
  std::vector<std::uint32_t> first_run;  // per agent, into runs; one past the end at the back
  std::vector<Run> runs;                 // delete runs, by agent, by seq

  // True when the range lies within the agent's operations and no delete run overlaps it. Runs are
  // in order and disjoint, so it is enough to look at the last one starting at or before seq and
  // the one after it.
  bool inserted(std::uint64_t a, std::uint64_t seq, std::uint64_t len) const {
    if (a >= counts.size() || seq + len > counts[a]) return false;
    auto b = runs.begin() + first_run[a], e = runs.begin() + first_run[a + 1];
    auto it = std::upper_bound(b, e, seq, [](std::uint64_t s, const Run& r) { return s < r.seq; });
    if (it != b && (it - 1)->seq + (it - 1)->len > seq) return false;
    return it == e || it->seq >= seq + len;
  }
};

}  // namespace

// One reader for three passes: `outline` null gathers the outline; with it,
// references are checked and, when `log` is given, the log is built.
static Status parse_log(std::string_view bytes, Outline& ol, bool check, TextLog::Builder* log);

// The first pass must finish before references can be checked, because an entry may refer to an
// agent whose entries come later in the bytes.
Status TextLog::check(std::string_view bytes) {
  Outline ol;
  if (auto st = parse_log(bytes, ol, false, nullptr); !st) return st;
  return parse_log(bytes, ol, true, nullptr);
}

// The log is built only on the third pass, after the same bytes have passed the full check.
// rebuild then finds cycles, which the checks of single references cannot see.
Result<TextLog> TextLog::decode(std::string_view bytes) {
  Outline ol;
  if (auto st = parse_log(bytes, ol, false, nullptr); !st) return fail(st.error());
  if (auto st = parse_log(bytes, ol, true, nullptr); !st) return fail(st.error());
  TextLog log;
  Builder b{log};
  if (auto st = parse_log(bytes, ol, true, &b); !st) return fail(st.error());
  if (auto st = log.rebuild(); !st) return fail(st.error());
  return log;
}

// Ids are handed out in reading order, so the agent numbers in the bytes serve as ids in the new
// log.
void TextLog::Builder::add_agent(std::string_view name) {
  auto id = static_cast<std::uint16_t>(log.agents_.size());
  log.agents_.push_back(Agent{std::string(name), {}, {}, 0});
  log.agent_ids_.emplace(std::string(name), id);
}
void TextLog::Builder::add_entry(std::uint32_t seq, std::uint32_t len, std::uint16_t ref_agent, std::uint32_t ref_seq,
                                 bool del, bool flag) {
  Agent& A = log.agents_[cur];
  // An agent's text comes after its entries, so `pending` stands in for characters announced but
  // not yet read. An insert of 3, a delete of 1 and an insert of 2 get the offsets 0, 3 and 3.
  A.entries.push_back(Entry{seq, len, ref_seq, static_cast<std::uint32_t>(A.chars.size() + pending), ref_agent,
                            static_cast<std::uint8_t>(del), static_cast<std::uint8_t>(flag)});
  if (!del) pending += len;
  A.count = seq + len;
}
void TextLog::Builder::add_char(char32_t c) {
  log.agents_[cur].chars.push(c);
  --pending;
}

static Status parse_log(std::string_view bytes, Outline& ol, bool check, TextLog::Builder* log) {
  Bytes in{bytes, 0, {}};
  auto bad = [&]() { return fail(in.error); };
  if (bytes.empty()) return fail("empty log encoding");
  std::uint8_t format = 0;
  in.byte(format);
  if (format != kLogFormat) return fail(fmt::format("unsupported log format {}", format));
  std::uint64_t n_agents;
  // An agent name takes at least a length byte and one byte of text, hence the 2.
  if (!in.count(n_agents, 2, "agent")) return bad();
  if (n_agents > kMaxAgents) return fail(fmt::format("{} agents (at most {})", n_agents, kMaxAgents));
  if (!check) {
    ol.counts.assign(n_agents, 0);
    ol.first_run.assign(n_agents + 1, 0);
  }
  std::string_view prev;
  for (std::uint64_t i = 0; i < n_agents; ++i) {
    std::uint64_t len;
    if (!in.count(len, 1, "agent name byte")) return bad();
    if (len == 0 || len > kMaxAgentName)
      return fail(fmt::format("agent name of {} bytes (1 to {} allowed)", len, kMaxAgentName));
    std::string_view name = bytes.substr(in.pos, len);
    in.pos += len;
    if (!leaf::utf8::is_valid(name)) return fail("agent name is not valid UTF-8");
    // Strictly ascending names rule out duplicates as well as a second order for the same agents.
    if (i > 0 && !(prev < name)) return fail("agent names out of order");
    prev = name;
    if (log) log->add_agent(name);
  }
  for (std::uint64_t a = 0; a < n_agents; ++a) {
    std::uint64_t n_entries;
    if (!in.count(n_entries, 2, "entry")) return bad();
    // encode leaves such agents out, so accepting one here would give the same log two encodings.
    if (n_entries == 0) return fail(fmt::format("agent {} holds no operations", a));
    if (!check) ol.first_run[a] = static_cast<std::uint32_t>(ol.runs.size());
    if (log) log->cur = static_cast<std::uint16_t>(a);
    std::uint64_t count = 0, inserted = 0;
    // The previous run, to see that runs are as long as they can be, so
    // that one log has one encoding.
    bool p_del = false, p_flag = false, have_prev = false;
    std::uint64_t p_seq = 0, p_len = 0, p_ref_agent = 0, p_ref = 0;
    for (std::uint64_t k = 0; k < n_entries; ++k) {
      std::uint64_t head, ref_agent, ref = 0;
      if (!in.varint(head)) return bad();
      std::uint64_t len = head >> 2;
      bool del = head & 2, flag = head & 1;
      if (len == 0) return fail("operation run of length 0");
      if (count + len > kMaxSeq) return fail(fmt::format("agent {} holds over {} operations", a, kMaxSeq));
      if (!in.varint(ref_agent)) return bad();
      bool root = !del && ref_agent == 0;
      std::int64_t r = 0;
      if (root) {
        if (!flag) return fail("insert at the start as a left child");
      } else {
        if (!del) --ref_agent;
        if (ref_agent >= n_agents) return fail(fmt::format("reference to agent {} of {}", ref_agent, n_agents));
        if (!in.varint(ref)) return bad();
        // Undoes the distance written by encode: at count 10, a stored 4 means 2, and 10 - 1 - 2 =
        // 7.
        r = ref_agent == a ? static_cast<std::int64_t>(count) - 1 - unzigzag(ref) : static_cast<std::int64_t>(ref);
        // The bytes name the first character deleted, which is the highest of a backward run,
        // while entries keep the lowest. First 9 with length 4 becomes 6. The sum can fall below
        // zero, so r is signed and tested next.
        if (del && flag) r -= static_cast<std::int64_t>(len) - 1;
        if (r < 0 || static_cast<std::uint64_t>(r) + (del ? len : 1) > kMaxSeq + 1)
          return fail("reference outside the log");
        // One deleted character has no direction, and push_delete_one writes it as forward.
        if (del && len == 1 && flag) return fail("backward delete of one character");
      }
      if (have_prev) {
        // These two tests mirror the joining rules of push_insert and push_delete_one. If joining
        // changes there, it has to change here too, or logs written by encode will be refused.
        if (!del && !p_del && flag && !root && ref_agent == a && static_cast<std::uint64_t>(r) + 1 == p_seq + p_len)
          return fail("insert run split in two");
        if (del && p_del && p_ref_agent == ref_agent) {
          std::uint64_t first = flag ? static_cast<std::uint64_t>(r) + len - 1 : static_cast<std::uint64_t>(r);
          if ((!p_flag && first == p_ref + p_len) || ((p_len == 1 || p_flag) && first + 1 == p_ref))
            return fail("delete run split in two");
        }
      }
      // Only the later passes can ask this, once the outline holds the counts and delete runs of
      // every agent. An insert needs its one parent, a delete its whole range.
      if (check && !root && !ol.inserted(ref_agent, static_cast<std::uint64_t>(r), del ? len : 1))
        return fail(
            del ? fmt::format("delete of a character the log does not hold (agent {} seq {})", ref_agent, r)
                : fmt::format("insert after a character the log does not hold (agent {} seq {})", ref_agent, r));
      if (!check && del)
        ol.runs.push_back(Outline::Run{static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(len)});
      if (log)
        log->add_entry(static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(len),
                       root ? TextLog::kRoot : static_cast<std::uint16_t>(ref_agent), static_cast<std::uint32_t>(r),
                       del, flag);
      have_prev = true;
      p_del = del, p_flag = flag, p_seq = count, p_len = len, p_ref_agent = ref_agent,
      p_ref = static_cast<std::uint64_t>(r);
      count += len;
      if (!del) inserted += len;
    }
    if (!check) ol.counts[a] = static_cast<std::uint32_t>(count);
    std::uint64_t content_len;
    if (!in.count(content_len, 1, "content byte")) return bad();
    // A character takes at least one byte, so too short a text is refused before it is decoded.
    // The exact count is compared after decoding.
    if (inserted > content_len)
      return fail(fmt::format("agent {} inserts {} characters in {} bytes", a, inserted, content_len));
    std::string_view content = bytes.substr(in.pos, content_len);
    in.pos += content_len;
    const auto* b = reinterpret_cast<const unsigned char*>(content.data());
    const auto* end = b + content.size();
    std::uint64_t chars = 0;
    while (b < end) {
      auto d = leaf::utf8::decode(b, end);
      if (!d.valid) return fail("content is not valid UTF-8");
      if (log) log->add_char(d.code_point);
      ++chars;
      b += d.length;
    }
    if (chars != inserted)
      return fail(fmt::format("agent {} content holds {} characters, its inserts {}", a, chars, inserted));
  }
  // The closing entry lets the last agent find the end of its runs in the same way as the others.
  if (!check) ol.first_run[n_agents] = static_cast<std::uint32_t>(ol.runs.size());
  if (in.left() != 0) return fail(fmt::format("{} bytes after the log", in.left()));
  return {};
}

// Every parent and every deleted character is an inserted character of the
// log (below `limit` of its agent when given).
Status TextLog::check_refs(const std::vector<std::uint64_t>* limit) const {
  for (std::size_t a = 0; a < agents_.size(); ++a) {
    for (const Entry& e : agents_[a].entries) {
      if (!e.del && e.ref_agent == kRoot) continue;
      if (e.ref_agent >= agents_.size()) return fail("reference to an unknown agent");
      std::uint64_t len = e.del ? e.len : 1;
      // With a limit, a reference must stay below the number of operations kept for that agent,
      // not merely inside the entries at hand.
      std::uint64_t lim = limit ? (*limit)[e.ref_agent] : agents_[e.ref_agent].count;
      if (e.ref_seq + len > lim || !all_inserts(e.ref_agent, e.ref_seq, len))
        return fail(e.del ? fmt::format("delete of a character the log does not hold ({} {})",
                                        agents_[e.ref_agent].name, e.ref_seq)
                          : fmt::format("insert after a character the log does not hold ({} {})",
                                        agents_[e.ref_agent].name, e.ref_seq));
    }
  }
  return {};
}

// ---- merge and versions ----

Status TextLog::merge(const TextLog& other) {
  // Takes over the operations the other log has beyond this one's. For each agent name the shorter
  // history must be a prefix of the longer, so the first loop compares the shared part and the
  // later ones append the rest.
  if (&other == this) return {};
  // One id, two operations: refuse before anything changes.
  std::size_t new_agents = 0;
  // Translates the other log's agent ids to ids here. kRoot marks an agent not known here, and
  // after registration below it remains only for agents without operations.
  std::vector<std::uint16_t> map(other.agents_.size(), kRoot);
  for (std::size_t oa = 0; oa < other.agents_.size(); ++oa) {
    const Agent& O = other.agents_[oa];
    std::uint16_t ma = find_agent(O.name);
    if (ma == kRoot) {
      if (O.count > 0) ++new_agents;
      continue;
    }
    map[oa] = ma;
    const Agent& M = agents_[ma];
    std::uint32_t upto = std::min(M.count, O.count);
    std::size_t i = 0, j = 0;
    std::uint32_t s = 0;
    while (s < upto) {
      while (M.entries[i].seq + M.entries[i].len <= s) ++i;
      while (O.entries[j].seq + O.entries[j].len <= s) ++j;
      const Entry& x = M.entries[i];
      const Entry& y = O.entries[j];
      // The two logs may cut the same operations into entries of different length, so the
      // comparison moves to the nearest end of either entry or of the shared part. With entries
      // ending at 5 and 3 and 8 shared operations, the first step covers 3.
      std::uint32_t seg = std::min({x.seq + x.len, y.seq + y.len, upto}) - s;
      bool same = x.del == y.del;
      if (same && !x.del) {
        // Only the first character of a run has a stored parent; a later one is the right child of
        // the character before it. Checking the parent at s covers the whole stretch, since the
        // rest follow each other in both logs.
        auto parent = [](const Entry& e, std::uint32_t at, std::uint16_t self) {
          return at == e.seq ? std::make_tuple(e.ref_agent, e.ref_seq, e.flag)
                             : std::make_tuple(self, at - 1, std::uint8_t{1});
        };
        auto px = parent(x, s, ma);
        auto py = parent(y, s, static_cast<std::uint16_t>(oa));
        std::uint16_t pya = std::get<0>(py);
        std::string_view xn =
            std::get<0>(px) == kRoot ? std::string_view() : std::string_view(agents_[std::get<0>(px)].name);
        std::string_view yn = pya == kRoot ? std::string_view() : std::string_view(other.agents_[pya].name);
        same = xn == yn && std::get<1>(px) == std::get<1>(py) && std::get<2>(px) == std::get<2>(py) &&
               M.chars.equal_range(x.coff + (s - x.seq), O.chars, y.coff + (s - y.seq), seg);
      } else if (same) {
        // The character deleted by operation `at`. For a backward run with ref_seq 5 and length 3,
        // the operations hit 7, 6 and 5.
        auto target = [](const Entry& e, std::uint32_t at) {
          return e.flag ? e.ref_seq + e.len - 1 - (at - e.seq) : e.ref_seq + (at - e.seq);
        };
        // Direction counts only when the stretch has two or more operations. One log may hold a
        // single delete of 7 where the other has gone on to 6 and 5, and their shared first
        // operation is still the same.
        same = agents_[x.ref_agent].name == other.agents_[y.ref_agent].name && target(x, s) == target(y, s) &&
               (seg == 1 || x.flag == y.flag);
      }
      if (!same) return fail(fmt::format("agent {} operation {} differs between the logs", O.name, s));
      s += seg;
    }
  }
  if (agents_.size() + new_agents > kMaxAgents) return fail(fmt::format("a log holds at most {} agents", kMaxAgents));
  // Registration is done for every agent before any entry is copied, as an entry can refer to an
  // agent that stands later in the other log. The agent limit was checked just above.
  for (std::size_t oa = 0; oa < other.agents_.size(); ++oa)
    if (map[oa] == kRoot && other.agents_[oa].count > 0) map[oa] = *agent(other.agents_[oa].name);

  bool added = false;
  for (std::size_t oa = 0; oa < other.agents_.size(); ++oa) {
    const Agent& O = other.agents_[oa];
    if (map[oa] == kRoot) continue;
    std::uint16_t ma = map[oa];
    for (const Entry& e : O.entries) {
      std::uint32_t from = agents_[ma].count;
      if (e.seq + e.len <= from) continue;
      added = true;
      // The number of operations of this entry already held. With 12 held and an entry covering 10
      // to 14, o is 2 and the last three are copied.
      std::uint32_t o = from - std::min(from, e.seq);
      if (!e.del) {
        Agent& M = agents_[ma];
        for (std::uint32_t k = o; k < e.len; ++k) M.chars.push(O.chars.at(e.coff + k));
        if (o == 0) {
          push_insert(ma, e.len, e.ref_agent == kRoot ? kRoot : map[e.ref_agent], e.ref_seq, e.flag);
        } else {
          // The rest of a run that is partly held continues after its last held character, so its
          // parent is that character and not the stored parent of the run.
          push_insert(ma, e.len - o, ma, e.seq + o - 1, true);
        }
      } else {
        for (std::uint32_t k = o; k < e.len; ++k) {
          // Replayed in the order they were made, so that push_delete_one folds them into a run of
          // the same direction.
          std::uint32_t t = e.flag ? e.ref_seq + e.len - 1 - k : e.ref_seq + k;
          push_delete_one(ma, map[e.ref_agent], t);
        }
      }
    }
  }
  // The appended entries have not touched the chunks, so the sequence is derived anew, but only if
  // something was added.
  if (!added) return {};
  return rebuild();
}

// The bytes are decoded and checked as a log of their own first, so an encoding that does not read
// leaves this log untouched.
Status TextLog::merge_bytes(std::string_view bytes) {
  auto other = decode(bytes);
  if (!other) return fail(other.error());
  return merge(*other);
}

// An agent's operations are numbered without gaps, so a count per name tells exactly which ones
// are held. Sorting by name makes versions of equal logs compare equal.
Version TextLog::version() const {
  Version v;
  for (const auto& A : agents_)
    if (A.count > 0) v.agents.emplace_back(A.name, A.count);
  std::sort(v.agents.begin(), v.agents.end());
  return v;
}

Result<TextLog> TextLog::at(const Version& v) const {
  // Agents the version does not name keep a limit of 0, which leaves them out of the resulting
  // text.
  std::vector<std::uint64_t> limit(agents_.size(), 0);
  for (const auto& [name, count] : v.agents) {
    std::uint16_t a = find_agent(name);
    std::uint64_t held = a == kRoot ? 0 : agents_[a].count;
    if (count > held)
      return fail(fmt::format("version names {} operations of agent {}, the log holds {}", count, name, held));
    if (a != kRoot) limit[a] = count;
  }
  TextLog log;
  log.agents_.reserve(agents_.size());
  for (std::size_t a = 0; a < agents_.size(); ++a) {
    const Agent& A = agents_[a];
    // Every agent is carried over in the same order, even with nothing kept, so the agent ids
    // inside the copied entries stay valid.
    Agent B{A.name, {}, {}, static_cast<std::uint32_t>(limit[a])};
    for (const Entry& e : A.entries) {
      if (e.seq >= limit[a]) break;
      Entry c = e;
      c.len = std::min<std::uint32_t>(e.len, static_cast<std::uint32_t>(limit[a] - e.seq));
      // Keeping the first 2 of a backward run that deleted 9, 8, 7, 6 must leave 9 and 8, so
      // ref_seq moves from 6 to 8. A run cut down to one becomes forward, the form decode accepts.
      if (c.del && c.flag) {
        // The first characters of a backward run are its highest.
        c.ref_seq = e.ref_seq + e.len - c.len;
        if (c.len == 1) c.flag = 0;
      }
      B.entries.push_back(c);
    }
    // Cutting operations off the end cuts characters off the end too, so the offsets in the kept
    // entries still point at the right characters.
    std::uint64_t n = inserts_before(static_cast<std::uint16_t>(a), limit[a]);
    for (std::uint64_t i = 0; i < n; ++i) B.chars.push(A.chars.at(i));
    log.agents_.push_back(std::move(B));
    log.agent_ids_.emplace(A.name, static_cast<std::uint16_t>(a));
  }
  // A version can keep an operation of one agent while cutting the character of another that it
  // refers to. Such a version has no text of its own, and it has to be refused before rebuild,
  // which relies on complete references.
  if (auto st = log.check_refs(&limit); !st)
    return fail(fmt::format("version is not causally complete: {}", st.error().message()));
  if (auto st = log.rebuild(); !st) return fail(st.error());
  return log;
}

}  // namespace skav::crdt
