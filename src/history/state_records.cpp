#include "history/historical_index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/compress/compress.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "history/core.hpp"
#include "history/state_summary.hpp"
#include "history/stored_state.hpp"
#include "merkle/blake3.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"
#include "types/state_dir.hpp"

namespace skav::history {

void LinkTable::add(std::string_view target, std::string_view raw, bool embed, std::uint32_t line,
                    std::uint32_t column) {
  links_.push_back(Link{target.data(), raw.data(), target.size(), raw.size(), line, column, kNoParts, embed});
}

void LinkTable::add_parts(std::optional<std::string_view> heading, std::optional<std::string_view> block_ref,
                          std::optional<std::string_view> alias) {
  links_.back().parts = static_cast<std::uint32_t>(parts_.size());
  parts_.push_back({heading, block_ref, alias});
}

LinkTable::Range LinkTable::take(std::vector<types::WikiLink>&& links) {
  const std::vector<types::WikiLink>& held = owned_.emplace_back(std::move(links));
  start();
  for (const types::WikiLink& l : held) {
    add(l.target_page, l.raw_target, l.is_embed, l.line, l.column);
    if (l.heading || l.block_ref || l.alias) {
      const auto view = [](const Boxed<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
      };
      add_parts(view(l.heading), view(l.block_ref), view(l.alias));
    }
  }
  return finish();
}

void LinkTable::for_each(Range r, FunctionRef<void(const types::WikiLinkView&)> fn) const {
  for (std::size_t i = r.begin; i < r.begin + r.count; ++i) {
    const Link& l = links_[i];
    types::WikiLinkView v;
    v.target_page = std::string_view(l.target, l.target_size);
    v.raw_target = std::string_view(l.raw, l.raw_size);
    if (l.parts != kNoParts) {
      v.heading = parts_[l.parts][0];
      v.block_ref = parts_[l.parts][1];
      v.alias = parts_[l.parts][2];
    }
    v.is_embed = l.embed;
    v.line = l.line;
    v.column = l.column;
    fn(v);
  }
}

namespace {

// Shards keep threads reading different states off each other's lock.
constexpr std::size_t kPoolShards = 64;

std::uint64_t pool_key(std::string_view path, const types::Hash32& hash) {
  std::uint64_t h = 0;
  std::memcpy(&h, hash.bytes.data(), sizeof h);
  return h ^ (std::hash<std::string_view>{}(path)*0x9E3779B97F4A7C15ull);
}

}  // namespace

struct RecordPool::Shard {
  mutable std::mutex lock;
  std::deque<StateRecord> records;  // never moves its elements
  std::unordered_map<std::uint64_t, std::vector<const StateRecord*>> by_key;
};

RecordPool::RecordPool() : shards_(new Shard[kPoolShards]) {}
RecordPool::~RecordPool() = default;

const StateRecord* RecordPool::find(std::string_view path, const types::Hash32& hash) const {
  std::uint64_t key = pool_key(path, hash);
  const Shard& shard = shards_[key % kPoolShards];
  std::lock_guard held(shard.lock);
  auto it = shard.by_key.find(key);
  if (it == shard.by_key.end()) return nullptr;
  for (const StateRecord* r : it->second) {
    if (r->path == path && r->content_hash == hash) return r;
  }
  return nullptr;
}

const StateRecord* RecordPool::share(StateRecord r) {
  std::uint64_t key = pool_key(r.path, *r.content_hash);
  Shard& shard = shards_[key % kPoolShards];
  std::lock_guard held(shard.lock);
  auto& same_key = shard.by_key[key];
  for (const StateRecord* pooled : same_key) {
    if (*pooled == r) return pooled;
  }
  return same_key.emplace_back(&shard.records.emplace_back(std::move(r)));
}

namespace {

StateRecord state_record(const types::ParsedFile& f) {
  StateRecord r;
  r.path = f.path;
  r.page_name = f.page_name;
  r.page_folded = core::fold_name(f.page_name);
  r.targets_folded.reserve(f.links.size());
  for (const types::WikiLink& l : f.links) r.targets_folded.push_back(core::fold_name(l.target_page));
  if (f.file_merkle) r.content_hash = f.file_merkle->root_hash;
  return r;
}

// The records of a linked index summary as the history queries read
// them; nothing when it turns out damaged. With a pool, a record equal to
// a pooled one is shared.
std::optional<StateRecords> linked_state(types::IndexSummary& linked, const std::shared_ptr<RecordPool>& pool) {
  auto doc = linked.document(types::RecordParts::Lean);
  if (!doc || doc->files.size() != linked.size()) return std::nullopt;
  StateRecords out;
  out.reserve(doc->files.size());
  std::size_t i = 0;
  for (const auto& [p, f] : doc->files) {
    std::optional<types::Hash32> hash;
    if (f.file_merkle) hash = f.file_merkle->root_hash;
    const std::size_t links = linked.link_count(i);
    if (pool && hash) {
      const StateRecord* found = pool->find(f.path, *hash);
      if (found && found->page_name == f.page_name && found->targets_folded.size() == links) {
        bool same = true;
        std::size_t k = 0;
        linked.for_each_link(i, [&](const types::WikiLinkView& l) {
          same = same && core::folds_to(l.target_page, found->targets_folded[k]);
          ++k;
        });
        if (same) {
          out.push_back(found, pool);
          ++i;
          continue;
        }
      }
    }
    StateRecord r;
    r.path = f.path;
    r.page_name = f.page_name;
    r.page_folded = core::fold_name(f.page_name);
    r.content_hash = hash;
    r.targets_folded.reserve(links);
    linked.for_each_link(
        i, [&](const types::WikiLinkView& l) { r.targets_folded.push_back(core::fold_name(l.target_page)); });
    if (pool && r.content_hash) out.push_back(pool->share(std::move(r)), pool);
    else out.push_back(std::move(r));
    ++i;
  }
  return out;
}

}  // namespace

Result<std::optional<StateRecords>> historical_index::load_state(const std::string& vault_root, const std::string& key,
                                                                 const std::shared_ptr<RecordPool>& pool) {
  using Records = std::optional<StateRecords>;
  auto stamp = summary::stamp_of(historical_index::path(vault_root, key));
  if (!stamp) return Records();
  if (auto bytes = fs::read_existing_state_file(historical_index::summary_path(vault_root, key))) {
    if (auto decoded = summary::decode_state(*bytes, pool); decoded && decoded->stamp == *stamp) {
      return Records(std::move(decoded->records));
    }
  }
  // A state kept as a link to an index summary: its records straight from
  // the summary's links, without making a link record of each.
  const std::string file = historical_index::path(vault_root, key);
  if (auto head = fs::read_file_head(file, kLinkMagic.size()); head && is_link_file(*head)) {
    if (auto text = fs::read_existing_state_file(file)) {
      if (auto linked = open_linked(vault_root, key, *text)) {
        if (auto records = linked_state(*linked, pool)) return Records(std::move(*records));
      }
    }
  }
  // A delta has no summary of its own: it reads through its base's.
  auto full = historical_index::load_lean(vault_root, key);
  if (!full) return fail(std::move(full.error()));
  if (!*full) return Records();
  StateRecords out;
  out.reserve((*full)->size());
  for (const auto& f : **full) {
    StateRecord r = state_record(f);
    if (pool && r.content_hash) out.push_back(pool->share(std::move(r)), pool);
    else out.push_back(std::move(r));
  }
  return Records(std::move(out));
}

StateRecords state_records(const std::vector<types::ParsedFile>& files) {
  StateRecords out;
  out.reserve(files.size());
  for (const types::ParsedFile& f : files) out.push_back(state_record(f));
  return out;
}

namespace {

// The states of one load. A state stored as its changes is made from its
// base's records (read once for all the states resting on it) and those
// changes, sharing every record it keeps with the base.
class ChainedStates {
 public:
  ChainedStates(const std::string& vault_root, std::shared_ptr<RecordPool> pool)
      : root_(vault_root), pool_(std::move(pool)) {}

  void known(const std::string& key, State state) { memo_.insert_or_assign(key, std::move(state)); }

  // A delta read ahead of its turn (on another thread): its head and body,
  // or nothing when it did not read.
  struct Prepared {
    std::optional<DeltaHead> head;
    std::optional<DeltaBody> body;
  };
  // Reads the state file of `key` as far as it stands alone: a whole state
  // to its records, a delta to its parsed body, which needs its base only
  // to be applied. Safe to call for many keys at once.
  void prepare(const std::string& key, State& whole, Prepared& delta) const {
    const std::string file = historical_index::path(root_, key);
    auto head = fs::read_file_head(file, kDeltaMagic.size());
    if (!head) return;
    if (!is_delta_file(*head)) {
      auto records = historical_index::load_state(root_, key, pool_);
      if (records && *records) whole = std::make_shared<const StateRecords>(std::move(**records));
      return;
    }
    auto text = fs::read_existing_state_file(file);
    if (!text) return;
    auto h = delta_head(*text);
    if (!h) return;
    auto body = historical_index::read_delta_body(file, *h);
    if (!body) return;
    h->body = {};  // it pointed into `text`
    delta.head = std::move(*h);
    delta.body = std::move(*body);
  }
  void prepared(const std::string& key, Prepared delta) { prepared_.insert_or_assign(key, std::move(delta)); }

  // The state, or null when it is not stored or does not read.
  State get(const std::string& key, std::uint64_t hops = 0) {
    if (const auto it = memo_.find(key); it != memo_.end()) return it->second;
    State out = read(key, hops);
    memo_.emplace(key, out);
    return out;
  }

 private:
  State read(const std::string& key, std::uint64_t hops) {
    const std::string file = historical_index::path(root_, key);
    if (auto it = prepared_.find(key); it != prepared_.end()) {
      Prepared p = std::move(it->second);
      prepared_.erase(it);
      if (!p.head || !p.body || hops > kMaxDeltaDepth + 1 || !is_key_text(p.head->base)) return nullptr;
      State base = get(p.head->base, hops + 1);
      if (!base) return nullptr;
      return apply(base, *p.head, *p.body);
    }
    auto head = fs::read_file_head(file, kDeltaMagic.size());
    if (head && is_delta_file(*head)) {
      auto text = fs::read_existing_state_file(file);
      if (!text) return nullptr;
      const auto delta = delta_head(*text);
      if (!delta || hops > kMaxDeltaDepth + 1 || !is_key_text(delta->base)) return nullptr;
      State base = get(delta->base, hops + 1);
      if (!base) return nullptr;
      auto body = historical_index::read_delta_body(file, *delta);
      if (!body) return nullptr;
      return apply(base, *delta, *body);
    }
    auto records = historical_index::load_state(root_, key, pool_);
    if (!records || !*records) return nullptr;
    return std::make_shared<const StateRecords>(std::move(**records));
  }

  // Both run in path order: the base's records, less those gone (or, in
  // the first form, not listed as kept), with the changed ones in place.
  // A change touches few of a large state's records, so the second form
  // finds each change's place by search and takes the runs between them
  // whole.
  State apply(const State& base, const DeltaHead& head, const DeltaBody& body) {
    const std::shared_ptr<const void> owner = base;
    const StateRecords& from = *base;
    auto out = std::make_shared<StateRecords>();
    out->reserve(from.size() + body.changed.size());
    auto changed = body.changed.begin();
    const auto put_changed = [&] {
      StateRecord r = state_record(changed->second);
      if (r.content_hash) out->push_back(pool_->share(std::move(r)), pool_);
      else out->push_back(std::move(r));
      ++changed;
    };
    if (head.listed) {
      std::unordered_set<std::string_view> kept;
      for (const auto& [p, t] : body.times) kept.insert(p);
      for (std::size_t i = 0; i < from.size(); ++i) {
        const StateRecord& r = from[i];
        while (changed != body.changed.end() && changed->first < r.path) put_changed();
        if (changed != body.changed.end() && changed->first == r.path) {
          put_changed();
          continue;
        }
        if (kept.count(r.path) > 0) out->push_back(&r, owner);
      }
      while (changed != body.changed.end()) put_changed();
      return out;
    }
    std::vector<std::string_view> gone(body.removed.begin(), body.removed.end());
    std::sort(gone.begin(), gone.end());
    auto drop = gone.begin();
    std::size_t at = 0;
    // The first record from `at` on whose path is not before `p`.
    const auto place = [&](std::string_view p) {
      std::size_t lo = at, hi = from.size();
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (std::string_view(from[mid].path) < p) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    };
    while (changed != body.changed.end() || drop != gone.end()) {
      const bool change_next =
          drop == gone.end() || (changed != body.changed.end() && std::string_view(changed->first) <= *drop);
      const std::string_view p = change_next ? std::string_view(changed->first) : *drop;
      const std::size_t to = place(p);
      out->append_held(from, at, to, owner);
      at = to;
      const bool in_base = at < from.size() && from[at].path == p;
      if (change_next) put_changed();
      else ++drop;
      if (in_base) ++at;
    }
    out->append_held(from, at, from.size(), owner);
    return out;
  }

  const std::string& root_;
  std::shared_ptr<RecordPool> pool_;
  std::unordered_map<std::string, State> memo_;
  std::unordered_map<std::string, Prepared> prepared_;
};

}  // namespace

// Each state's link count as its link graph has it: a link whose target
// names one of today's attachments (by its whole file name or its path)
// and no page of that state leads to no page, as the graph leaves it out
// (a snapshot keeps no attachment list of its own; the `--at` road counts
// under today's too).
void note_graph_links(const std::vector<State>& states, const std::string& vault_root) {
  if (std::none_of(states.begin(), states.end(), [](const State& s) { return s && !s->graph_links(); })) return;
  // The summary, while it matches index.json, holds the document's list
  // without the records: reading those would cost more than the counts.
  std::optional<types::AttachmentList> listed;
  if (auto summary = types::IndexSummary::open(vault_root)) {
    listed = summary->attachments();
  } else if (auto doc = types::CacheIndex::load_document(vault_root); doc && *doc && (*doc)->attachments) {
    listed = std::move(*(*doc)->attachments);
  }
  std::unordered_set<std::string> attachments;
  if (listed)
    for (const std::string& path : *listed) {
      std::string folded = text::to_lower(path);
      const std::size_t slash = folded.rfind('/');
      if (slash != std::string::npos) attachments.insert(folded.substr(slash + 1));
      attachments.insert(std::move(folded));
    }
  // Each state is counted on its own.
  parallel_batches(states.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const State& state = states[k];
      if (!state || state->graph_links()) continue;
      std::unordered_set<std::string_view> pages;
      if (!attachments.empty())
        for (const StateRecord& r : *state) pages.insert(r.page_folded);
      std::uint64_t n = 0;
      for (const StateRecord& r : *state)
        for (const std::string& t : r.targets_folded)
          if (attachments.empty() || !attachments.contains(t) || pages.contains(t)) ++n;
      state->note_graph_links(n);
    }
  });
}

SnapshotStates load_snapshot_files(const std::vector<SnapshotInfo>& snapshots, const std::string& vault_root) {
  // Each distinct state is read once. States with a summary that matches
  // them are read on a few threads, since a long history holds many large
  // states; the others are made from their bases, or parsed.
  std::vector<std::string> keys;
  std::vector<std::size_t> key_of(snapshots.size(), SIZE_MAX);
  std::unordered_map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    auto hash = core::find_vault_root_hash(snapshots[i].description);
    if (!hash) continue;
    auto [it, fresh] = index_of.emplace(*hash, keys.size());
    if (fresh) keys.push_back(*hash);
    key_of[i] = it->second;
  }
  std::vector<State> loaded(keys.size());
  auto shared = std::make_shared<RecordPool>();
  ChainedStates chained(vault_root, shared);
  // A state without a summary that matches it has its file read and
  // parsed on the same thread at once; only laying each change over its
  // base is left in order.
  std::vector<ChainedStates::Prepared> deltas(keys.size());
  parallel_batches(keys.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      if (auto stamp = summary::stamp_of(historical_index::path(vault_root, keys[k])))
        if (auto bytes = fs::read_existing_state_file(historical_index::summary_path(vault_root, keys[k])))
          if (auto decoded = summary::decode_state(*bytes, shared); decoded && decoded->stamp == *stamp) {
            loaded[k] = std::make_shared<const StateRecords>(std::move(decoded->records));
            continue;
          }
      chained.prepare(keys[k], loaded[k], deltas[k]);
    }
  });
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (loaded[k]) chained.known(keys[k], loaded[k]);
    else if (deltas[k].head) chained.prepared(keys[k], std::move(deltas[k]));
  }
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (!loaded[k]) loaded[k] = chained.get(keys[k]);
  note_graph_links(loaded, vault_root);
  SnapshotStates out(snapshots.size());
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (key_of[i] != SIZE_MAX) out[i] = loaded[key_of[i]];
  }
  return out;
}

}  // namespace skav::history
