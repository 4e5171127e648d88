/*
 * Loads the vault's snapshots and their states once and answers the build's history questions from
 * them. load fills the snapshots and states first, then the lookups or the record index, then the
 * trend; without_pages derives a filtered history in the same form. The question methods are const
 * and read those shared members, which lets index_document call page_evolution from several
 * threads at once.
 */
#include "site/history.hpp"

#include <atomic>
#include <map>
#include <string_view>

#include "base/json/json.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "history/core.hpp"
#include "history/service.hpp"

namespace skav::site {

std::vector<float> sparkline_points(const json::Value& trend) {
  std::vector<float> points;
  if (const json::Value* list = trend.is_object() ? trend.find("trend") : nullptr; list && list->is_array())
    for (const json::Value& p : list->as_array())
      if (const json::Value* links = p.is_object() ? p.find("total_links") : nullptr; links && links->is_number())
        points.push_back(static_cast<float>(links->to_double()));
  return points;
}

BuildHistory BuildHistory::load(const std::string& vault_root, bool lookups) {
  BuildHistory h;
  h.root_ = vault_root;
  // Taken once, so that every page's evolution is worked out against the same moment.
  h.now_ = time::now_local();
  auto repo = history::open_history(vault_root);
  // This early return and the next leave the snapshots empty, which is what empty() tests; the
  // later questions then give empty answers.
  if (!repo) return h;
  auto snaps = history::list_snapshots(*repo, history::kSnapshotListLimit);
  if (!snaps || snaps->empty()) return h;
  h.snapshots_ = std::move(*snaps);
  h.states_ = history::load_snapshot_files(h.snapshots_, vault_root);
  // Has to come before index_records_unlooked, which looks at lookups_ to decide whether the
  // record index is needed.
  if (lookups) h.lookups_ = h.make_lookups();
  h.index_records_unlooked();
  h.trend_ = history::core::build_vault_trend(h.snapshots_, h.states_);
  return h;
}

history::core::StateLookups BuildHistory::make_lookups() const { return history::core::build_state_lookups(states_); }

// One loaded state without a lookup is enough, because the index is built over all states at once.
// When load was told to skip lookups, lookups_ is empty and the size test makes the first loaded
// state trigger it. If every loaded state has a lookup, records_ stays as constructed.
void BuildHistory::index_records_unlooked() {
  for (std::size_t i = 0; i < states_.size(); ++i)
    if (states_[i] && (i >= lookups_.size() || !lookups_[i])) {
      records_ = history::core::build_record_index(states_);
      return;
    }
}

BuildHistory BuildHistory::without_pages(const std::function<bool(std::string_view)>& unseen) const {
  BuildHistory h;
  h.root_ = root_;
  h.now_ = now_;
  // Set before the empty check and kept in the copy, because recent_changes passes it on to the
  // timeline.
  h.unseen_ = unseen;
  if (empty()) return h;
  history::core::SeenHistory seen = history::core::seen_history(snapshots_, states_, unseen, root_);
  h.snapshots_ = std::move(seen.snapshots);
  h.states_ = std::move(seen.states);
  h.trend_ = history::core::build_vault_trend(h.snapshots_, h.states_);
  h.index_records_unlooked();
  return h;
}

std::optional<history::PageEvolution> BuildHistory::page_evolution(const std::string& page) const {
  return page_evolution(page, &lookups_);
}

std::optional<history::PageEvolution> BuildHistory::page_evolution(const std::string& page,
                                                                   const history::core::StateLookups* lookups) const {
  if (empty()) return std::nullopt;
  return history::core::build_page_evolution(page, snapshots_, states_, now_, lookups, &records_);
}

std::map<std::string, std::string> BuildHistory::link_first_seen(const std::string& page,
                                                                 const std::vector<std::string>& targets) const {
  return link_first_seen(page, targets, &lookups_);
}

// The timestamps come back in the order of the targets and are matched by position. Targets that
// differ only in case share one key: for "Foo" and "foo" the map holds a single "foo", with the
// time of the later one that has a time. Targets without a time get no entry.
std::map<std::string, std::string> BuildHistory::link_first_seen(const std::string& page,
                                                                 const std::vector<std::string>& targets,
                                                                 const history::core::StateLookups* lookups) const {
  std::map<std::string, std::string> out;
  if (empty()) return out;
  const auto when =
      history::core::first_link_timestamps(page, targets, snapshots_, states_, states_.size(), lookups, &records_);
  for (std::size_t i = 0; i < targets.size(); ++i)
    if (when[i]) out.insert_or_assign(text::to_lower(targets[i]), *when[i]);
  return out;
}

std::optional<std::string> BuildHistory::index_document(const std::vector<std::string>& page_names) const {
  if (!trend_) return std::nullopt;
  // The document as history::core::build_history_index_document makes it,
  // each page's entry worked out and written on every core: the pages
  // keyed by name in name order, the last of equal names kept.
  std::vector<std::optional<std::string>> entries(page_names.size());
  std::atomic<bool> failed{false};
  // Each batch writes only the slots of its own range, so the entries need no lock; the failure
  // flag is the one thing the batches all write.
  parallel_batches(page_names.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto evo = page_evolution(page_names[i]);
      if (!evo) continue;
      json::Writer w(json::Layout::Compact);
      json::write_value(w, history::core::history_index_page(*evo));
      if (w.failed()) failed.store(true, std::memory_order_relaxed);
      entries[i] = w.take();
    }
  });
  if (failed.load()) return std::nullopt;
  // The keys are views into page_names, which outlives the map. For the names B, A, B it ends as A
  // at 1 and B at 2.
  std::map<std::string_view, std::size_t> by_name;
  for (std::size_t i = 0; i < page_names.size(); ++i)
    if (entries[i]) by_name.insert_or_assign(page_names[i], i);
  json::Writer w(json::Layout::Compact);
  w.begin_object();
  w.key("pages");
  w.begin_object();
  for (const auto& [name, i] : by_name) {
    w.key(name);
    // The entry is already compact JSON, so it is inserted as it stands; writing it as a value
    // would quote it.
    w.raw(*entries[i]);
  }
  w.end_object();
  w.key("vault");
  json::write_value(w, history::core::history_index_vault(*trend_));
  w.end_object();
  if (w.failed()) return std::nullopt;
  return w.take();
}

// A change that cannot be turned into a value is left out, so the array may be shorter than the
// timeline gave.
json::Value BuildHistory::recent_changes(std::size_t limit) const {
  json::Value::Array out;
  if (empty()) return out;
  for (const history::RecentChange& c : history::core::vault_timeline(snapshots_, root_, limit, unseen_))
    if (auto v = json::to_value(c)) out.push_back(std::move(*v));
  return out;
}

}  // namespace skav::site
