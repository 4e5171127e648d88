/*
 * Keeps what page views are made from: the loaded history, the views over one index, and rendered
 * pages. ViewCache asks HistoryCache for a state matching the store's branch files, then compares
 * index and history by address with the views it holds; a mismatch builds IndexParts and wraps
 * them in new IndexViews. Readers with hidden pages get a history narrowed by seen_by() first. The
 * watch's count, passed along as the epoch, lets file checks be skipped while it stands still; 0
 * forces them. The history's lock must not be held while waiting for the views' lock, since warm()
 * takes them the other way round.
 */
#include "web/services/view_cache.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <utility>

#include <fmt/format.h>

#include "base/fs/confined.hpp"
#include "base/json/json.hpp"
#include "base/parallel.hpp"
#include "base/time/time.hpp"
#include "engine/sidebar.hpp"
#include "history/core.hpp"
#include "history/jj_backend.hpp"
#include "history/service.hpp"
#include "render/render.hpp"
#include "scanner/names.hpp"
#include "site/layout.hpp"
#include "web/services/access.hpp"

namespace skav::web {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The change time is part of the text, so a file rewritten at the same size and given its old
// modification time still differs. A file without an identity reads "-".
std::string identity_text(const std::string& path) {
  const auto id = fs::file_identity(path);
  if (!id) return "-";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", id->size, id->device, id->inode, id->mtime_sec, id->mtime_nsec,
                     id->ctime_sec, id->ctime_nsec);
}

// The files a new snapshot rewrites: the store's branch (loose or packed).
std::string branch_stamp(const std::string& root) {
  const std::string store = root + "/.skav/jj";
  std::string refs = identity_text(store + "/refs/heads/snapshots");
  std::string packed = identity_text(store + "/packed-refs");
  // A file found inside the store says the store is there: one look less
  // on every view.
  const bool there = refs != "-" || packed != "-" || fs::is_dir(store);
  // The last piece tells a store without snapshots from no store: making an empty one turns
  // "-|-|none" into "-|-|store".
  return refs + "|" + packed + "|" + (there ? "store" : "none");
}

}  // namespace

// The first snapshot listed is taken as the newest. The trend stays a JSON null when there is none
// or it does not convert, so the site context can take the value without a check.
std::shared_ptr<const HistoryState> HistoryState::load(const std::string& vault_root) {
  const auto start = Clock::now();
  auto state = std::make_shared<HistoryState>();
  state->history_ = site::BuildHistory::load(vault_root, false);
  if (!state->history_.empty()) state->newest_id_ = state->history_.snapshots().front().commit_id;
  state->trend_json_ = nullptr;
  if (const auto& trend = state->history_.trend())
    if (auto v = json::to_value(*trend)) state->trend_json_ = std::move(*v);
  state->load_ms_ = ms_since(start);
  return state;
}

void HistoryState::make_lookups_beside() const {
  if (history_.empty()) return;
  std::lock_guard lock(mu_);
  // A finished thread stays joinable until the destructor joins it, so this test, made under the
  // lock, lets the lookups be made once per state.
  if (lookups_maker_.joinable()) return;
  lookups_maker_ = std::thread([this] {
    // Made without the lock, so that pages are served from the history meanwhile; the lock is
    // taken just to publish the result.
    auto made = std::make_shared<const history::core::StateLookups>(history_.make_lookups());
    std::lock_guard done(mu_);
    lookups_ = std::move(made);
    lookups_made_.notify_all();
  });
}

HistoryState::~HistoryState() {
  // The maker thread uses this object, so the last owner to let go waits here until the lookups
  // are done.
  if (lookups_maker_.joinable()) lookups_maker_.join();
}

std::shared_ptr<const history::core::StateLookups> HistoryState::lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

void HistoryState::wait_for_lookups() const {
  if (history_.empty()) return;
  // Starts the maker if nobody has; without it the wait below would have nothing to end it.
  make_lookups_beside();
  std::unique_lock lock(mu_);
  lookups_made_.wait(lock, [this] { return lookups_ != nullptr; });
}

// The history as a reader with these hidden pages may see it. It is looked up first by the tables'
// identity, which is cheap, then by the text of the hidden paths, so different tables hiding the
// same pages share one state. That sharing matters beyond memory: ViewCache compares states by
// address, and a second equal state would make it build views again.
std::shared_ptr<const HistoryState> HistoryState::seen_by(const std::shared_ptr<const DeniedTables>& denied) const {
  if (denied->hidden_paths.empty() || history_.empty()) return shared_from_this();
  {
    // Held weakly, the tables' control block stays while listed here: an
    // entry names these tables and no later ones.
    std::lock_guard lock(mu_);
    // Neither owner ordered before the other means the same control block, a test that needs no
    // locking of the weak handle.
    for (const auto& [tables, seen] : seen_by_tables_)
      if (!tables.owner_before(denied) && !denied.owner_before(tables)) return seen;
  }
  // A NUL closes each path, so hiding "a" and "bc" gives another key than hiding "ab" and "c".
  std::string key;
  for (const std::string& path : denied->hidden_paths) {
    key += path;
    key += '\0';
  }
  const auto remember = [&](std::shared_ptr<const HistoryState> seen) {  // under mu_
    // This list is a shortcut to the states in seen_; emptying it costs the next reader one key,
    // not a new history.
    if (seen_by_tables_.size() >= 4 * kMaxSeen) seen_by_tables_.clear();
    seen_by_tables_.emplace_back(denied, seen);
    return seen;
  };
  {
    std::lock_guard lock(mu_);
    if (auto it = seen_.find(key); it != seen_.end()) return remember(it->second);
  }
  // Made outside the lock: a reader's first view pays for it once.
  const auto start = Clock::now();
  auto seen = std::make_shared<HistoryState>();
  seen->history_ = history_.without_pages([denied](std::string_view name) { return denied->hides_name(name); });
  // The id stays that of the whole history, even if the newest snapshot touched hidden pages
  // alone.
  seen->newest_id_ = newest_id_;
  seen->trend_json_ = nullptr;
  if (const auto& trend = seen->history_.trend())
    if (auto v = json::to_value(*trend)) seen->trend_json_ = std::move(*v);
  seen->load_ms_ = ms_since(start);
  std::lock_guard lock(mu_);
  if (seen_.size() >= kMaxSeen) {
    // Both go together, since the list hands out states of this map. States still in use live on
    // through their shared handles.
    seen_.clear();
    seen_by_tables_.clear();
  }
  // If another thread made the same state meanwhile, try_emplace keeps that one and it is
  // returned; the state made here is dropped, so both callers hold the same address.
  return remember(seen_.try_emplace(std::move(key), std::move(seen)).first->second);
}

std::optional<history::PageEvolution> HistoryState::page_evolution(const std::string& page, bool* computed) const {
  if (computed) *computed = false;
  if (history_.empty()) return std::nullopt;
  // The outer optional says whether an answer is kept, the inner one whether the page has an
  // evolution. A page without one is therefore remembered too and not computed at every view.
  std::optional<std::optional<history::PageEvolution>> kept;
  {
    std::lock_guard lock(mu_);
    if (auto it = evolutions_.find(page); it != evolutions_.end()) kept = it->second;
  }
  if (!kept) {
    const auto look = lookups();
    // Computed outside the lock, so two threads may do the same page at once; the emplace below
    // then keeps the first result. The lookups may still be null here, as nothing waits for them.
    kept = history_.page_evolution(page, look.get());
    if (computed) *computed = true;
    std::lock_guard lock(mu_);
    evolutions_.emplace(page, *kept);
  }
  std::optional<history::PageEvolution> evo = std::move(*kept);
  // The ages move with the clock; everything else follows the snapshots.
  if (evo && !history::core::set_evolution_ages(*evo, time::now_local())) return std::nullopt;
  return evo;
}

// The ages a view of the page would show, as text to compare, without computing an evolution. None
// means that page_evolution() has not kept the page yet; "-" means there is nothing to show; ages
// of 3 and 40 give "3:40". The text moves with the clock although the snapshots stand still.
std::optional<std::string> HistoryState::kept_ages(const std::string& page) const {
  if (history_.empty()) return "-";
  const time::DateTime now = time::now_local();
  std::lock_guard lock(mu_);
  auto it = evolutions_.find(page);
  if (it == evolutions_.end()) return std::nullopt;
  const auto ages = it->second ? history::core::evolution_ages(*it->second, now) : std::nullopt;
  return ages ? fmt::format("{}:{}", ages->first, ages->second) : "-";
}

std::map<std::string, std::string> HistoryState::link_first_seen(const std::string& page,
                                                                 const std::vector<std::string>& targets) const {
  // The NUL before each target keeps the targets "b", "c" apart from a single "bc". Their order
  // counts: the same targets in another order make an entry of their own.
  std::string key = page;
  for (const std::string& t : targets) {
    key += '\0';
    key += t;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = first_seen_.find(key); it != first_seen_.end()) return it->second;
  }
  const auto look = lookups();
  auto seen = history_.link_first_seen(page, targets, look.get());
  std::lock_guard lock(mu_);
  first_seen_.emplace(std::move(key), seen);
  return seen;
}

const json::Value& HistoryState::recent_changes() const {
  // Made at the first call and not changed afterwards, so the reference can be read without a lock
  // for as long as the state lives.
  std::call_once(recent_once_, [this] { recent_ = history_.recent_changes(50); });
  return recent_;
}

HistoryCache::HistoryCache(std::string vault_root, std::shared_ptr<ChangeWatch> watch)
    : root_(std::move(vault_root)), watch_(std::move(watch)) {}

std::string HistoryCache::stamp(std::uint64_t epoch) const {
  // Without a count to rely on, the files are looked at on every call and nothing is kept.
  if (!watch_ || epoch == 0) return branch_stamp(root_);
  std::lock_guard lock(seen_mu_);
  if (epoch == seen_epoch_) return seen_;
  // Watched before the files are looked at, and the look kept under the
  // count read before both: a change after it moves the count past that.
  const bool watched = watch_->watch(".skav/jj/refs/heads/snapshots") && watch_->watch(".skav/jj/packed-refs");
  // A count of 0 never matches above, as an epoch of 0 has already returned, so a failed watch
  // means looking again next time.
  seen_epoch_ = watched ? epoch : 0;
  seen_ = branch_stamp(root_);
  return seen_;
}

void HistoryCache::adopt(HistoryPreload::Loaded loaded) const {
  if (!loaded.state) return;
  std::lock_guard lock(mu_);
  // A state already here came from a request and is kept; the preloaded one is dropped. The stamp
  // moves in with its state, so current() accepts the pair without loading as long as the branch
  // files still match.
  if (state_) return;
  state_ = std::move(loaded.state);
  stamp_ = std::move(loaded.stamp);
}

HistoryPreload::HistoryPreload(std::string vault_root) : root_(std::move(vault_root)) {
  // Started with the stop signals blocked, which its thread and every
  // thread it starts keep.
  sigset_t stops, was;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // A new thread inherits the mask of the one that starts it, so the block must stand before the
  // thread is made; blocking inside it would leave a gap at its start.
  pthread_sigmask(SIG_BLOCK, &stops, &was);
  thread_ = std::thread([this] {
    // Stamped first: a snapshot written while it loads shows as a change.
    loaded_.stamp = branch_stamp(root_);
    // Written without the lock, as take() reads it after the join, which makes both writes
    // visible.
    loaded_.state = HistoryState::load(root_);
  });
  // The starting thread gets its own mask back and can receive the stop signals as before.
  pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

HistoryPreload::~HistoryPreload() {
  // Shares its flag with take(), since a thread can be joined once only; leaving it unjoined would
  // terminate the program.
  std::call_once(joined_, [this] { thread_.join(); });
}

// Waits for the load to end and gives the result to the first caller. Later callers get an empty
// one, which adopt() ignores.
HistoryPreload::Loaded HistoryPreload::take() {
  std::call_once(joined_, [this] { thread_.join(); });
  // Handed over once: the cache alone keeps it from then on.
  std::lock_guard lock(mu_);
  return std::exchange(loaded_, Loaded{});
}

std::shared_ptr<const HistoryState> HistoryCache::current(std::uint64_t epoch) const {
  // Taken before the history is read: a snapshot written during the load leaves an older stamp
  // behind, and the next call looks again.
  std::string now = stamp(epoch);
  std::lock_guard lock(mu_);
  if (state_ && now == stamp_) return state_;
  // Only a new newest snapshot changes what the views show.
  std::string newest;
  if (auto repo = history::open_history(root_))
    if (auto snaps = history::list_snapshots(*repo, 1); snaps && !snaps->empty()) newest = snaps->front().commit_id;
  // Packing the refs, for example, changes the stamp but not the newest id: the state stays and
  // just the stamp is renewed. Keeping the same state also keeps the views, which are matched by
  // its address. The load runs under the lock, so requests arriving together wait for one load.
  if (!state_ || newest != state_->newest_id()) state_ = HistoryState::load(root_);
  stamp_ = std::move(now);
  return state_;
}

// The state at hand if the branch files still match it, else null; it does not load a history or
// wait for one. The stamp may still cost a look at the files when the count has moved.
std::shared_ptr<const HistoryState> HistoryCache::unchanged(std::uint64_t epoch) const {
  std::string now = stamp(epoch);
  // Held while a history loads: then nothing is at hand.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  return state_ && now == stamp_ ? state_ : nullptr;
}

namespace {

std::shared_ptr<const SiteView> site_view(engine::context::SiteContext site) {
  auto view = std::make_shared<SiteView>();
  // The site gets its final heap address before the value is made from it; handing the view around
  // later moves neither.
  view->site = std::make_unique<engine::context::SiteContext>(std::move(site));
  view->value = std::make_unique<const engine::SiteValue>(*view->site);
  view->sidebar_script = engine::context::sidebar_tree_script(view->site->sidebar_tree);
  return view;
}

std::string page_key(std::string_view variant, std::size_t file) {
  // Without the NUL, variant "v1" with file 2 and variant "v" with file 12 would both read "v12".
  std::string key(variant);
  key += '\0';
  key += std::to_string(file);
  return key;
}

}  // namespace

// Everything that depends on the index but not on the history, so that warm() can build it while
// the history loads. The two jobs run beside each other and write different fields of the result;
// the index, root and name that they read are set before either starts.
IndexParts IndexParts::make(std::shared_ptr<const engine::VaultIndex> index, const std::string& vault_root) {
  IndexParts p;
  p.index = std::move(index);
  p.root = vault_root;
  p.name = site::vault_name_of(vault_root);
  // The site context and where links lead read the index alone: each is
  // made beside the other.
  run_together(
      [&] {
        // Its template value too, with the history put in once it is
        // loaded.
        p.site = std::make_unique<engine::context::SiteContext>(engine::context::build_site_context(*p.index, p.name));
        p.site_value = std::make_unique<engine::SiteValue>(*p.site);
        p.sidebar_script = engine::context::sidebar_tree_script(p.site->sidebar_tree);
        const auto& files = p.index->files();
        for (std::size_t f = 0; f < files.size(); ++f)
          p.files_by_slug[scanner::slug_key(p.index->file_slugs()[f])].push_back(f);
      },
      [&] {
        // The cards' own work goes on while the table is made.
        p.cards = std::make_shared<const site::TransclusionCards>(
            *p.index, p.root, site::TransclusionCards::TextOf{},
            [&] {
              p.table = site::link_table(*p.index, true);
              return p.table;
            },
            "");
        // Needs the links held by the cards, so it comes after them in the same job.
        p.linked_from = engine::SharedNameBacklinks(*p.index, p.cards->links());
      });
  return p;
}

IndexViews::IndexViews(std::shared_ptr<const engine::VaultIndex> index, std::shared_ptr<const HistoryState> history,
                       const std::string& vault_root)
    : IndexViews(IndexParts::make(std::move(index), vault_root), std::move(history)) {}

IndexViews::IndexViews(IndexParts parts, std::shared_ptr<const HistoryState> history,
                       std::shared_ptr<const HistoryState> source, std::shared_ptr<ChangeWatch> watch)
    : index_(std::move(parts.index)),
      history_(std::move(history)),
      source_(std::move(source)),
      root_(std::move(parts.root)),
      name_(std::move(parts.name)),
      files_by_slug_(std::move(parts.files_by_slug)),
      table_(std::move(parts.table)),
      cards_(std::move(parts.cards)),
      linked_from_(std::move(parts.linked_from)),
      watch_(std::move(watch)) {
  // The site and its value were made before the history was known, so both take it now, before the
  // view becomes const and is shared. The member is read because the parameter has been moved
  // from.
  parts.site->history = history_->trend_json();
  parts.site_value->set_history(history_->trend_json());
  auto view = std::make_shared<SiteView>();
  view->site = std::move(parts.site);
  view->value = std::move(parts.site_value);
  view->sidebar_script = std::move(parts.sidebar_script);
  full_ = std::move(view);
}

// The site as a reader with these denied slugs sees it, kept by the tables' key; an empty key
// means nothing is denied and gives the full view.
std::shared_ptr<const SiteView> IndexViews::site_for(const DeniedTables& denied) const {
  if (denied.key.empty()) return full_;
  {
    std::lock_guard lock(mu_);
    if (auto it = narrowed_.find(denied.key); it != narrowed_.end()) return it->second;
  }
  // The marks go on a copy, made outside the lock, as the full site is shared. Two threads may
  // make the same view; the later replaces the earlier, which stays valid for whoever holds it.
  engine::context::SiteContext site = *full_->site;
  site.mark_denied(denied.slugs);
  auto view = site_view(std::move(site));
  std::lock_guard lock(mu_);
  if (narrowed_.size() >= kMaxNarrowedSites) narrowed_.clear();
  narrowed_.insert_or_assign(denied.key, view);
  return view;
}

std::shared_ptr<const render::PageLinks> IndexViews::links() const {
  std::lock_guard lock(mu_);
  // Points at the links inside the cards but shares ownership of the cards, so the links outlive a
  // replacement of cards_ by transclusion_cards().
  return std::shared_ptr<const render::PageLinks>(cards_, &cards_->links());
}

const std::vector<std::size_t>& IndexViews::files_with_slug(std::string_view path) const {
  static const std::vector<std::size_t> none;
  auto it = files_by_slug_.find(scanner::slug_key(path));
  return it == files_by_slug_.end() ? none : it->second;
}

// The pages that lead to a file, by wikilink or by a link in their text. The first call goes
// through the whole vault and reads the page texts, while callers arriving meanwhile wait; later
// calls are one lookup. The answer shows the texts as they were then.
const std::vector<std::size_t>& IndexViews::pages_linking_file(std::string_view path) const {
  std::call_once(linkers_once_, [this] {
    const std::shared_ptr<const render::PageLinks> links = this->links();
    const fs::ConfinedRoot root(root_);
    const auto& files = index_->files();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const types::ParsedFile& f = files[i];
      if (f.path.ends_with(".fountain")) continue;
      std::vector<std::string> named;
      const std::size_t slash = f.path.rfind('/');
      // Links resolve relative to the page's folder: "notes/a.md" gives "notes", and a page at the
      // root gives an empty one.
      const std::string_view dir =
          slash == std::string::npos ? std::string_view{} : std::string_view(f.path).substr(0, slash);
      for (const types::WikiLink& l : f.links)
        if (const render::LinkTarget* t = links->find(l.raw_target, dir); t && t->is_file()) named.push_back(t->slug);
      // A page whose text cannot be read still counts through its parsed wikilinks.
      if (auto text = root.read_text(f.path)) {
        for (std::string& file : render::linked_files(*text, *links, dir)) named.push_back(std::move(file));
      }
      for (const std::string& file : named) {
        std::vector<std::size_t>& pages = linkers_[file];
        // Pages are visited in rising order, so a repeat can only be the last entry: page 4 naming
        // a file twice is listed once.
        if (pages.empty() || pages.back() != i) pages.push_back(i);
      }
    }
  });
  static const std::vector<std::size_t> none;
  auto it = linkers_.find(path);
  return it == linkers_.end() ? none : it->second;
}

std::vector<std::string> IndexViews::card_files(std::size_t file) const {
  std::shared_ptr<const site::TransclusionCards> cards;
  {
    std::lock_guard lock(mu_);
    cards = cards_;
  }
  std::vector<std::string> out;
  for (const std::size_t f : cards->card_files(index_->files()[file].page_name, file))
    out.push_back(root_ + "/" + index_->files()[f].path);
  return out;
}

// The excerpt cards for a page, made from texts no older than the identities the caller has just
// read for `files`. An identity that differs from the one noted earlier replaces the cards for
// everyone; threads still using the old cards hold them by their own handle.
std::string IndexViews::transclusion_cards(
    std::size_t file, const std::vector<std::pair<std::string, std::optional<fs::FileIdentity>>>& files,
    const render::DeniedPages* denied) const {
  std::shared_ptr<const site::TransclusionCards> cards;
  {
    std::lock_guard lock(mu_);
    bool stale = false;
    for (const auto& [path, id] : files)
      if (auto it = card_stamps_.find(path); it != card_stamps_.end() && !(it->second == id)) stale = true;
    if (stale) {
      // A file changed under the kept excerpts; the links stay, as the
      // index does.
      cards_ = std::make_shared<const site::TransclusionCards>(*index_, root_, site::TransclusionCards::TextOf{},
                                                               table_, "");
      card_stamps_.clear();
    }
    // After a replacement the notes are empty, so these identities become the new ones; otherwise
    // just unknown paths are added.
    for (const auto& [path, id] : files) card_stamps_.try_emplace(path, id);
    cards = cards_;
  }
  const std::string& page_name = index_->files()[file].page_name;
  return denied ? cards->cards(page_name, "/", *denied, file) : cards->cards(page_name, "/", file);
}

// The kept page if its key is the one asked for and its files are unchanged; null tells the caller
// to render again. A page found stale is left in place until keep() replaces it.
std::shared_ptr<const RenderedPage> IndexViews::rendered(std::size_t file, std::string_view variant,
                                                         std::string_view key, std::uint64_t epoch) const {
  std::shared_ptr<const RenderedPage> page;
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(page_key(variant, file));
    if (it == pages_.end() || it->second->key != key) return nullptr;
    page = it->second;
  }
  // Its files looked at again only when the watch saw something change
  // since they were last found unchanged.
  const std::uint64_t now = page->watched ? epoch : 0;
  // A page checked at count 7 is returned at once while the count is 7; at 8 its files are looked
  // at again and 8 is noted. Unwatched pages have 0 here and are looked at every time.
  if (now != 0 && page->checked.load(std::memory_order_acquire) == now) return page;
  // Done without the lock, so slow file checks do not hold up other pages; two threads checking
  // the same page merely repeat the work.
  for (const auto& [path, id] : page->files)
    if (!(fs::file_identity(path) == id)) return nullptr;
  if (now != 0) page->checked.store(now, std::memory_order_release);
  return page;
}

namespace {

// `path` below `root` ("root/rel"), as the path relative to it.
std::optional<std::string_view> below(std::string_view path, const std::string& root) {
  // With the root "/v", "/v/a.md" gives "a.md", while "/v/" and "/vault/a.md" give none. The
  // result points into `path` and must not outlive it.
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') return std::nullopt;
  return path.substr(root.size() + 1);
}

}  // namespace

bool IndexViews::watch_file(std::size_t file) const { return watch_ && watch_->watch(index_->files()[file].path); }

std::optional<std::size_t> IndexViews::shown_at(std::string_view path, std::uint64_t epoch) const {
  if (epoch == 0) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = shown_.find(path);
  // An entry noted at another count is ignored, since the path may lead to another file by now;
  // note_shown() overwrites it.
  if (it == shown_.end() || it->second.second != epoch) return std::nullopt;
  return it->second.first;
}

void IndexViews::note_shown(std::string_view path, std::size_t file, std::uint64_t epoch) const {
  if (epoch == 0) return;
  std::lock_guard lock(mu_);
  if (shown_.size() >= kMaxShownPaths) shown_.clear();
  shown_.insert_or_assign(std::string(path), std::pair{file, epoch});
}

void IndexViews::keep(std::size_t file, std::string_view variant, std::shared_ptr<RenderedPage> page) const {
  // Watched before anyone can find it, so that its first check after
  // this one counts from a watch already in place.
  page->watched = watch_ && std::all_of(page->files.begin(), page->files.end(), [&](const auto& f) {
                    const auto rel = below(f.first, root_);
                    return rel && watch_->watch(*rel);
                  });
  std::lock_guard lock(mu_);
  // One page may take a quarter of the budget at most, so that a single huge page does not drive
  // out the rest.
  if (page->html().size() > kMaxRenderedPageBytes / 4) return;
  if (page_bytes_ + page->html().size() > kMaxRenderedPageBytes) {
    // Emptied before the slot is taken below, as clearing the map would leave that reference
    // dangling.
    pages_.clear();
    page_bytes_ = 0;
  }
  auto& slot = pages_[page_key(variant, file)];
  // The replaced page is taken off the count first: with 100 bytes kept, 40 replacing 30 gives
  // 110.
  if (slot) page_bytes_ -= slot->html().size();
  page_bytes_ += page->html().size();
  slot = std::move(page);
}

// Tells whether a rendering is kept for any file with this slug, not that it is current: neither
// its key nor its files are checked.
bool IndexViews::holds_page(std::string_view path, std::string_view variant) const {
  const std::vector<std::size_t>& files = files_with_slug(path);
  if (files.empty()) return false;
  std::lock_guard lock(mu_);
  for (const std::size_t f : files)
    if (pages_.find(page_key(variant, f)) != pages_.end()) return true;
  return false;
}

std::shared_ptr<const IndexViews> ViewCache::at_hand(const std::shared_ptr<const engine::VaultIndex>& index,
                                                     std::uint64_t epoch) const {
  // Asked before the views' lock is tried, in the same order as current().
  const std::shared_ptr<const HistoryState> history = history_.unchanged(epoch);
  if (!history) return nullptr;
  // Held while views are made: the socket threads that ask do not wait.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  if (views_ && views_->index_handle() == index && &views_->history() == history.get()) return views_;
  return nullptr;
}

ViewCache::ViewCache(std::string vault_root, bool verbose, LineLog log, std::shared_ptr<HistoryPreload> preload)
    : root_(std::move(vault_root)),
      verbose_(verbose),
      log_(std::move(log)),
      watch_(std::make_shared<ChangeWatch>(root_)),
      history_(root_, watch_),
      preload_(std::move(preload)) {}

// Both callers hold the views' lock. The history is logged before it is moved into the views.
void ViewCache::set_views(std::shared_ptr<const HistoryState> history, IndexParts parts) const {
  if (verbose_)
    if (const auto& trend = history->trend())
      log(fmt::format("[skav] history-context: vault trend={} points recent={} changes duration_ms={}",
                      trend->trend.size(), trend->recent_changes.size(), history->load_ms()));
  views_ = std::make_shared<const IndexViews>(std::move(parts), std::move(history), nullptr, watch_);
  // The index of the states' records answers about as fast as the states
  // by page, which take a core for seconds to make: only without it are
  // those made, and only now, so that the views are not slowed by them.
  if (!views_->history().records_indexed()) views_->history().make_lookups_beside();
}

std::shared_ptr<const IndexViews> ViewCache::current(const std::shared_ptr<const engine::VaultIndex>& index,
                                                     std::uint64_t epoch) const {
  std::shared_ptr<const HistoryState> history = history_.current(epoch);
  std::lock_guard lock(mu_);
  if (views_ && views_->index_handle() == index && &views_->history() == history.get()) return views_;
  // Made under the lock, so that requests arriving together after a change wait for one set of
  // views.
  set_views(std::move(history), IndexParts::make(index, root_));
  return views_;
}

std::shared_ptr<const IndexViews> ViewCache::for_reader(const std::shared_ptr<const DeniedTables>& denied,
                                                        std::uint64_t epoch) const {
  const std::shared_ptr<const engine::VaultIndex>& index = denied->index;
  const std::shared_ptr<const HistoryState> current = history_.current(epoch);
  // With nothing hidden this is the current state itself, so the reader can share the general
  // views; readers hiding the same pages get one state and so one set of views.
  const std::shared_ptr<const HistoryState> history = current->seen_by(denied);
  std::lock_guard lock(mu_);
  if (views_ && views_->index_handle() == index && &views_->history() == history.get()) return views_;
  for (const auto& v : reader_views_)
    if (v->index_handle() == index && &v->history() == history.get()) return v;
  // Views of an index no longer in service, or of an older history, go.
  std::erase_if(reader_views_, [&](const auto& v) { return v->history_source() != current.get(); });
  // New views go to the end, so the front holds the ones made longest ago. A request still using
  // them keeps its own handle.
  if (reader_views_.size() >= kMaxReaderViews) reader_views_.erase(reader_views_.begin());
  reader_views_.push_back(std::make_shared<const IndexViews>(IndexParts::make(index, root_), history, current, watch_));
  return reader_views_.back();
}

void ViewCache::warm(const std::shared_ptr<const engine::VaultIndex>& index) const {
  // Held throughout, so that a current() meanwhile takes these views
  // rather than making its own; it takes the history's lock only before
  // this one.
  std::lock_guard lock(mu_);
  std::shared_ptr<const HistoryState> history;
  std::thread loading([&] {
    // Taken before current(), which then finds a state in place rather than loading a second one.
    // The root is compared so that another vault's history is not adopted.
    if (preload_ && preload_->vault_root() == root_) history_.adopt(preload_->take());
    history = history_.current(epoch());
  });
  IndexParts parts = IndexParts::make(index, root_);
  // The thread writes `history`, so it must not be read before this join.
  loading.join();
  if (views_ && views_->index_handle() == index && &views_->history() == history.get()) return;
  set_views(std::move(history), std::move(parts));
}

}  // namespace skav::web
