// Work the page views do once rather than per request, each piece kept
// exactly as long as what it was made from stands:
//
// - the snapshot history (vault trend, page evolutions, link ages, recent
//   changes) while the newest snapshot is the same one;
// - per vault index and history: the site context and its template value,
//   the sidebar tree script, the transclusion cards and where links lead;
// - rendered pages, while the page's file, the files its cards show and
//   the theme's templates are unchanged.
//
// Every answer is byte for byte what computing it afresh would give.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fs/fs.hpp"
#include "base/json/value.hpp"
#include "base/string_map.hpp"
#include "engine/backlinks.hpp"
#include "engine/context.hpp"
#include "engine/render.hpp"
#include "engine/vault_index.hpp"
#include "history/records.hpp"
#include "http/message.hpp"
#include "site/cards/transclusion_cards.hpp"
#include "site/history.hpp"
#include "web/services/change_watch.hpp"

namespace skav::web {

using LineLog = std::function<void(std::string_view line)>;

struct DeniedTables;

// One state of the snapshot history; empty when the vault has none.
class HistoryState : public std::enable_shared_from_this<HistoryState> {
 public:
  // Loaded with the index of the states' records by page, through which
  // a page's questions read only that page's records and those linking
  // it, and without the states by page, which take far longer to make:
  // until make_lookups_beside() has them made, the same answers come
  // through the index (or, where the index could not be made, from
  // reading the states record by record).
  static std::shared_ptr<const HistoryState> load(const std::string& vault_root);
  HistoryState() = default;
  HistoryState(const HistoryState&) = delete;
  HistoryState& operator=(const HistoryState&) = delete;
  ~HistoryState();

  // The newest snapshot's commit id; empty without history.
  const std::string& newest_id() const { return newest_id_; }
  const std::optional<history::VaultTrend>& trend() const { return history_.trend(); }
  // The trend as a JSON value; null without one (or when it cannot be
  // written).
  const json::Value& trend_json() const { return trend_json_; }
  // Milliseconds the load took, for the verbose line.
  std::uint64_t load_ms() const { return load_ms_; }

  // The page's evolution with its ages as of now; `computed` says whether
  // this call worked it out (rather than taking it from an earlier one).
  std::optional<history::PageEvolution> page_evolution(const std::string& page, bool* computed = nullptr) const;
  // The ages of that evolution as "age:stable" ("-" without one), without
  // a copy of it; none while it is not worked out yet.
  std::optional<std::string> kept_ages(const std::string& page) const;
  // Lower-cased target -> when the page first linked to it.
  std::map<std::string, std::string> link_first_seen(const std::string& page,
                                                     const std::vector<std::string>& targets) const;
  // The 50 newest changes as template values.
  const json::Value& recent_changes() const;
  // Whether the index of the states' records was made.
  bool records_indexed() const { return history_.records_indexed(); }
  // Starts making the states by page on a thread of their own, once.
  void make_lookups_beside() const;
  // Waits until the states by page are made.
  void wait_for_lookups() const;

  // The history as a reader denied the pages of `denied` reads it: as a
  // vault that never held the pages hidden from them would have recorded
  // it; this state itself when none is. Kept per set of hidden pages
  // while this state stands, as the readers' indexes are.
  std::shared_ptr<const HistoryState> seen_by(const std::shared_ptr<const DeniedTables>& denied) const;
  static constexpr std::size_t kMaxSeen = 16;

 private:
  std::shared_ptr<const history::core::StateLookups> lookups() const;

  site::BuildHistory history_;
  std::string newest_id_;
  json::Value trend_json_;
  std::uint64_t load_ms_ = 0;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::optional<history::PageEvolution>> evolutions_;
  mutable std::unordered_map<std::string, std::map<std::string, std::string>> first_seen_;
  mutable std::once_flag recent_once_;
  mutable json::Value recent_;
  mutable std::shared_ptr<const history::core::StateLookups> lookups_;  // under mu_
  mutable std::condition_variable lookups_made_;
  mutable std::thread lookups_maker_;                                        // set under mu_
  mutable std::map<std::string, std::shared_ptr<const HistoryState>> seen_;  // under mu_, by hidden paths
  // The same by the tables last asked with (kept per user, so a view
  // finds its history without joining the paths again).
  mutable std::vector<std::pair<std::weak_ptr<const DeniedTables>, std::shared_ptr<const HistoryState>>>
      seen_by_tables_;  // under mu_
};

// The history loaded on a thread of its own from the moment the vault's
// folder is known, while the rest of the server's start goes on. The
// thread takes neither SIGINT nor SIGTERM: those are for the server's own
// signal thread.
class HistoryPreload {
 public:
  explicit HistoryPreload(std::string vault_root);
  ~HistoryPreload();
  HistoryPreload(const HistoryPreload&) = delete;
  HistoryPreload& operator=(const HistoryPreload&) = delete;

  const std::string& vault_root() const { return root_; }
  struct Loaded {
    std::string stamp;  // the store's branch files as the load began
    std::shared_ptr<const HistoryState> state;
  };
  // Waits for the load; what it loaded goes to the first caller, and
  // nothing to any other.
  Loaded take();

 private:
  std::string root_;
  std::mutex mu_;
  Loaded loaded_;  // under mu_ once the thread is joined
  std::once_flag joined_;
  std::thread thread_;
};

// The current history, looked at again only when the snapshot store's
// branch files change: with `watch`, only once its events say they may
// have. `epoch` is the watch's count as the caller read it (0: none to
// trust, the files are looked at).
class HistoryCache {
 public:
  explicit HistoryCache(std::string vault_root, std::shared_ptr<ChangeWatch> watch = nullptr);
  std::shared_ptr<const HistoryState> current(std::uint64_t epoch = 0) const;
  // Takes a state loaded elsewhere as the current one, while none is: as
  // current while the branch files stand as `loaded.stamp` says.
  void adopt(HistoryPreload::Loaded loaded) const;
  // The state current() last gave while the branch files stand as they
  // were then; none once they moved or while a state loads (nothing is
  // loaded or waited for here).
  std::shared_ptr<const HistoryState> unchanged(std::uint64_t epoch = 0) const;

 private:
  std::string stamp(std::uint64_t epoch) const;

  std::string root_;
  std::shared_ptr<ChangeWatch> watch_;
  mutable std::mutex mu_;
  mutable std::string stamp_;
  mutable std::shared_ptr<const HistoryState> state_;
  mutable std::mutex seen_mu_;
  mutable std::uint64_t seen_epoch_ = 0;  // under seen_mu_: the watch's count when seen_ was read
  mutable std::string seen_;
};

// The site as one reader sees it: for a reader denied some pages, the
// pages, the folder tree and the vault trend narrowed for them.
struct SiteView {
  std::unique_ptr<engine::context::SiteContext> site;
  std::unique_ptr<const engine::SiteValue> value;
  std::string sidebar_script;
};

// The most narrowed sites kept per index, one per set of denials.
inline constexpr std::size_t kMaxNarrowedSites = 32;

// A page as rendered, with what it was made from. Its HTML and entity
// tag are shared with every answer that sends them.
struct RenderedPage {
  std::string key;  // the templates' generation and the page's ages
  std::vector<std::pair<std::string, std::optional<fs::FileIdentity>>> files;
  std::shared_ptr<const http::SharedBody> body;
  // Whether the change watch looks at all of `files`, and its count when
  // they were last found unchanged (0: not yet).
  bool watched = false;
  mutable std::atomic<std::uint64_t> checked{0};
  const std::string& html() const { return body->bytes; }
};

// What IndexViews makes from the index alone, which can be made while the
// history loads.
struct IndexParts {
  std::shared_ptr<const engine::VaultIndex> index;
  std::string root;
  std::string name;
  // The site context and its template value, without its history.
  std::unique_ptr<engine::context::SiteContext> site;
  std::unique_ptr<engine::SiteValue> site_value;
  std::string sidebar_script;
  StringMap<std::vector<std::size_t>> files_by_slug;
  site::LinkTable table;
  std::shared_ptr<const site::TransclusionCards> cards;
  engine::SharedNameBacklinks linked_from;

  static IndexParts make(std::shared_ptr<const engine::VaultIndex> index, const std::string& vault_root);
};

// What every view of one index and one history shares.
class IndexViews {
 public:
  IndexViews(std::shared_ptr<const engine::VaultIndex> index, std::shared_ptr<const HistoryState> history,
             const std::string& vault_root);
  // `source`: the history `history` was narrowed from, when it was.
  IndexViews(IndexParts parts, std::shared_ptr<const HistoryState> history,
             std::shared_ptr<const HistoryState> source = nullptr, std::shared_ptr<ChangeWatch> watch = nullptr);

  const engine::VaultIndex& index() const { return *index_; }
  const std::shared_ptr<const engine::VaultIndex>& index_handle() const { return index_; }
  const HistoryState& history() const { return *history_; }
  const HistoryState* history_source() const { return source_ ? source_.get() : history_.get(); }
  const std::string& vault_root() const { return root_; }
  const std::string& vault_name() const { return name_; }
  // The site context with the vault trend as its history.
  const engine::context::SiteContext& site() const { return *full_->site; }
  const engine::SiteValue& site_value() const { return *full_->value; }
  const std::string& sidebar_script() const { return full_->sidebar_script; }
  // The site for a reader denied the pages of `denied`; the whole site
  // when they are denied nothing.
  std::shared_ptr<const SiteView> site_for(const DeniedTables& denied) const;
  // Where wikilinks lead, for page bodies.
  std::shared_ptr<const render::PageLinks> links() const;
  // Of the backlinks a file's page context lists, those whose links lead
  // to that file, as the static build lists them.
  void narrow_backlinks(std::size_t file, std::vector<engine::context::BacklinkEntry>& backlinks) const {
    linked_from_.narrow(file, backlinks);
  }
  // The same for its outlinks.
  void narrow_outlinks(std::size_t file, std::vector<engine::context::ColoredPageLink>& outlinks) const {
    linked_from_.narrow_outlinks(file, outlinks);
  }

  // The files whose slug is `path` with ASCII letters in any case, in
  // index order.
  const std::vector<std::size_t>& files_with_slug(std::string_view path) const;

  // The pages (by place in the index) that link or embed the vault file
  // at `path`, as the built site copies it; empty when none does. Found
  // for every file at the first call, then kept with the index.
  const std::vector<std::size_t>& pages_linking_file(std::string_view path) const;

  // The files of the pages that the cards of file `file` show (full paths).
  std::vector<std::string> card_files(std::size_t file) const;
  // The transclusion cards of file `file` for the server ("/" + slug +
  // "/"), from that file's own links, as the static build makes them. When
  // one of `files` (as card_files gives them) is no longer what an earlier
  // card was made from, every excerpt is made again.
  // With `denied`, the cards for a reader denied those pages.
  std::string transclusion_cards(std::size_t file,
                                 const std::vector<std::pair<std::string, std::optional<fs::FileIdentity>>>& files,
                                 const render::DeniedPages* denied = nullptr) const;

  // The page kept for file `file` as the readers of denial key `variant`
  // see it, while `key` and its files match; its files are trusted
  // unchanged while the watch's count is `epoch` (not 0) as it was when
  // they were last looked at.
  std::shared_ptr<const RenderedPage> rendered(std::size_t file, std::string_view variant, std::string_view key,
                                               std::uint64_t epoch) const;
  void keep(std::size_t file, std::string_view variant, std::shared_ptr<RenderedPage> page) const;
  // Whether a page is kept for some file of slug `path` (as files_with_slug
  // finds them) for the readers of `variant`, however old it is.
  bool holds_page(std::string_view path, std::string_view variant) const;

  // Watches the file of `file` and the folders on its way, for the page
  // gate's look at them; false when they cannot be watched.
  bool watch_file(std::size_t file) const;
  // The file that the page gate, asked at count `epoch` (not 0) with the
  // file watched, found at `path` for a reader denied nothing; none when
  // it was not asked since.
  std::optional<std::size_t> shown_at(std::string_view path, std::uint64_t epoch) const;
  void note_shown(std::string_view path, std::size_t file, std::uint64_t epoch) const;

 private:
  std::shared_ptr<const engine::VaultIndex> index_;
  std::shared_ptr<const HistoryState> history_;
  std::shared_ptr<const HistoryState> source_;
  std::string root_;
  std::string name_;
  std::shared_ptr<const SiteView> full_;
  StringMap<std::vector<std::size_t>> files_by_slug_;  // by scanner::slug_key
  site::LinkTable table_;
  mutable std::once_flag linkers_once_;
  mutable StringMap<std::vector<std::size_t>> linkers_;  // by vault path
  mutable std::mutex mu_;
  mutable std::shared_ptr<const site::TransclusionCards> cards_;
  engine::SharedNameBacklinks linked_from_;
  mutable StringMap<std::optional<fs::FileIdentity>> card_stamps_;
  mutable StringMap<std::shared_ptr<const SiteView>> narrowed_;   // by denial key
  mutable StringMap<std::shared_ptr<const RenderedPage>> pages_;  // by denial key and file
  mutable std::size_t page_bytes_ = 0;
  std::shared_ptr<ChangeWatch> watch_;
  mutable StringMap<std::pair<std::size_t, std::uint64_t>> shown_;  // by request path: the file, the count
};

// The most request paths whose page the gate's answer is kept for, per index.
inline constexpr std::size_t kMaxShownPaths = 1u << 16;

// The most bytes of rendered pages kept per index.
inline constexpr std::size_t kMaxRenderedPageBytes = 64u << 20;

class ViewCache {
 public:
  // With `preload`, warm() takes the history it loads (when it is this
  // vault's) rather than loading its own.
  ViewCache(std::string vault_root, bool verbose, LineLog log, std::shared_ptr<HistoryPreload> preload = nullptr);

  // The change watch's count now, 0 when there is none to trust. A
  // request reads it once and hands it to each call below that takes an
  // `epoch`, so that everything it is answered from is judged at the one
  // moment the request was read.
  std::uint64_t epoch() const { return watch_->epoch(); }
  // The watch, for what else the server keeps while files stand (the
  // theme's templates).
  const std::shared_ptr<ChangeWatch>& watch() const { return watch_; }

  // The shared work for this index and the history as it stands at
  // `epoch`.
  std::shared_ptr<const IndexViews> current(const std::shared_ptr<const engine::VaultIndex>& index,
                                            std::uint64_t epoch) const;
  std::shared_ptr<const IndexViews> current(const std::shared_ptr<const engine::VaultIndex>& index) const {
    return current(index, epoch());
  }
  // The same for a reader's own index and history (Viewer::index, the
  // vault without the pages hidden from them, and HistoryState::seen_by),
  // kept beside the views of the index in service.
  std::shared_ptr<const IndexViews> for_reader(const std::shared_ptr<const DeniedTables>& denied,
                                               std::uint64_t epoch) const;
  std::shared_ptr<const IndexViews> for_reader(const std::shared_ptr<const DeniedTables>& denied) const {
    return for_reader(denied, epoch());
  }
  static constexpr std::size_t kMaxReaderViews = 16;
  // The same when it is at hand already, for this index and an unmoved
  // history; none otherwise, and while views are made (nothing is built
  // or waited for).
  std::shared_ptr<const IndexViews> at_hand(const std::shared_ptr<const engine::VaultIndex>& index,
                                            std::uint64_t epoch) const;
  // What current() makes, with the index's part made while the history
  // loads: for the start, where neither is there yet. A current() meanwhile
  // waits for it.
  void warm(const std::shared_ptr<const engine::VaultIndex>& index) const;

  bool verbose() const { return verbose_; }
  void log(std::string_view line) const {
    if (log_) log_(line);
  }

 private:
  std::string root_;
  bool verbose_;
  LineLog log_;
  std::shared_ptr<ChangeWatch> watch_;
  HistoryCache history_;
  std::shared_ptr<HistoryPreload> preload_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const IndexViews> views_;
  mutable std::vector<std::shared_ptr<const IndexViews>> reader_views_;  // under mu_, newest last

  void set_views(std::shared_ptr<const HistoryState> history, IndexParts parts) const;  // under mu_
};

}  // namespace skav::web
