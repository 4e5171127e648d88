// The text CRDT: an operation log of character inserts and deletes by named
// agents, with the current sequence of characters kept beside it.
//
// Every character an agent inserts, and every character it deletes, takes
// the agent's next sequence number, so (agent, seq) names one operation.
// Inserted characters form a tree (the Fugue rule): a character typed after
// a character L that has no right child becomes L's right child; otherwise
// it becomes the left child of the character R that follows L. The text is
// the in-order walk of that tree, where the children on one side of a node
// are ordered by agent name (bytes), then sequence. The order depends only on
// the set of operations, so merging in any order gives the same text.
//
// The log is kept as runs (entries) per agent, and the sequence as pieces of
// runs in chunks with their visible lengths, so a keystroke costs a few
// small searches, not a walk over the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace skav::crdt {

// Limits of the log (and of its encoding).
inline constexpr std::size_t kMaxAgents = 65535;
inline constexpr std::size_t kMaxAgentName = 255;
inline constexpr std::uint64_t kMaxSeq = 0xFFFFFFFFull;  // operations per agent
inline constexpr std::uint8_t kLogFormat = 1;

// The operations a log holds: per agent name, how many it has.
struct Version {
  std::vector<std::pair<std::string, std::uint64_t>> agents;  // sorted by name, counts > 0
  friend bool operator==(const Version&, const Version&) = default;
};

// Characters of one agent in the narrowest width that holds them.
class CharArray {
 public:
  std::size_t size() const { return size_; }
  char32_t at(std::size_t i) const {
    switch (width_) {
      case 1: return bytes_[i];
      case 2: return reinterpret_cast<const char16_t*>(bytes_.data())[i];
      default: return reinterpret_cast<const char32_t*>(bytes_.data())[i];
    }
  }
  void push(char32_t c);
  void truncate(std::size_t n);
  void append_utf8(std::string& out, std::size_t from, std::size_t count) const;
  bool equal_range(std::size_t from, const CharArray& other, std::size_t other_from, std::size_t count) const;

 private:
  void widen(int width);
  std::vector<std::uint8_t> bytes_;
  std::size_t size_ = 0;
  int width_ = 1;
};

class TextLog {
 public:
  static constexpr std::uint16_t kRoot = 0xFFFF;

  TextLog();

  // The numeric id of an agent name, created when the log does not hold it.
  Result<std::uint16_t> agent(std::string_view name);

  // Visible characters of the latest version.
  std::uint64_t length() const { return visible_; }
  // The latest text; assembled from the pieces and kept until the next edit.
  const std::string& text() const;

  // Local edits at character positions of the latest version. The caller
  // checks the range; `utf8` must be valid UTF-8.
  Status insert(std::uint16_t agent, std::uint64_t pos, std::string_view utf8);
  Status remove(std::uint16_t agent, std::uint64_t pos, std::uint64_t count);
  // Appends at the end (the marks log's only edit).
  Status append(std::uint16_t agent, std::string_view utf8) { return insert(agent, visible_, utf8); }

  // The whole log, canonical: the same operations give the same bytes.
  std::string encode() const;
  static Result<TextLog> decode(std::string_view bytes);
  // What decode would refuse, found without building the log (only a cycle
  // among inserts is left for decode to find).
  static Status check(std::string_view bytes);

  // Adds the operations of `other` that this log lacks. Fails, changing
  // nothing, when both hold one id for two different operations.
  Status merge(const TextLog& other);
  Status merge_bytes(std::string_view bytes);

  Version version() const;
  // The log as it was at `v`, a version this log holds.
  Result<TextLog> at(const Version& v) const;

  // Fills a log from its decoded encoding.
  struct Builder {
    TextLog& log;
    std::uint64_t pending = 0;
    std::uint16_t cur = 0;
    void add_agent(std::string_view name);
    void add_entry(std::uint32_t seq, std::uint32_t len, std::uint16_t ref_agent, std::uint32_t ref_seq, bool del,
                   bool flag);
    void add_char(char32_t c);
  };

 private:
  struct Entry {
    std::uint32_t seq;      // first sequence number
    std::uint32_t len;      // operations (characters)
    std::uint32_t ref_seq;  // insert: parent's seq; delete: lowest target seq
    std::uint32_t coff;     // inserted characters of this agent before `seq`
    std::uint16_t ref_agent;
    std::uint8_t del;   // 0 insert, 1 delete
    std::uint8_t flag;  // insert: 1 right child, 0 left child; delete: 1 backwards
  };
  struct Agent {
    std::string name;
    std::vector<Entry> entries;
    CharArray chars;  // inserted characters, in seq order
    std::uint32_t count = 0;
  };
  struct Piece {
    std::uint32_t seq;
    std::uint32_t len;
    std::uint32_t coff;
    std::uint16_t agent;
    std::uint8_t deleted;
  };
  struct Chunk {
    std::vector<Piece> pieces;
    std::uint64_t visible = 0;
  };
  struct Loc {
    std::size_t chunk, piece;
    std::uint32_t off;
  };

  static std::uint64_t key(std::uint16_t agent, std::uint32_t seq) {
    return (static_cast<std::uint64_t>(agent) << 32) | seq;
  }

  // Log side.
  void push_insert(std::uint16_t a, std::uint32_t n, std::uint16_t pa, std::uint32_t ps, bool right);
  void push_delete_one(std::uint16_t a, std::uint16_t ta, std::uint32_t ts);
  const Entry* entry_at(std::uint16_t a, std::uint32_t seq) const;
  std::uint64_t inserts_before(std::uint16_t a, std::uint64_t seq) const;
  bool all_inserts(std::uint16_t a, std::uint64_t seq, std::uint64_t len) const;
  bool has_right_child(std::uint16_t a, std::uint32_t seq) const;
  std::uint16_t find_agent(std::string_view name) const;
  Status check_refs(const std::vector<std::uint64_t>* limit) const;

  // Sequence side.
  Loc locate(std::uint64_t visible_index) const;
  void split_piece(std::size_t c, std::size_t p, std::uint32_t off);
  void insert_piece(std::size_t c, std::size_t p, const Piece& piece);
  void fix_chunk(std::size_t c);
  // The checkout, in its steps.
  using DeletedRanges = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;
  Result<std::vector<Piece>> document_order(std::uint64_t& items);
  DeletedRanges deleted_ranges() const;
  void lay_out(const std::vector<Piece>& order, const DeletedRanges& gone, std::uint64_t items);
  Status rebuild();

  std::vector<Agent> agents_;
  std::unordered_map<std::string, std::uint16_t> agent_ids_;
  // Characters that have a right child other than the next one of their run.
  std::unordered_set<std::uint64_t> right_parents_;
  std::vector<Chunk> chunks_;
  std::uint64_t visible_ = 0;
  std::uint64_t items_ = 0;
  mutable std::size_t cur_chunk_ = 0;    // cursor: a chunk and the visible
  mutable std::uint64_t cur_start_ = 0;  // characters before it
  mutable std::string text_;
  mutable bool text_stale_ = false;
};

}  // namespace skav::crdt
