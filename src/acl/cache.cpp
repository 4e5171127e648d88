/*
 * Answers access questions from a memo guarded by one mutex and runs the rule evaluation on a
 * miss, for single pages and for whole listings. A single question first compares the policy
 * file's stamp, then looks for a stored decision, then evaluates and stores the result unless it
 * failed or is time-bound. A listing compares the stamp once and walks the pages, reusing the same
 * entries. Decisions and title visibilities share a size limit and a generation counter; the
 * counter is read before evaluating and handed to the insert, so a result begun before an emptying
 * is dropped. No lock is held while evaluating, so two threads may work out the same answer.
 */
#include "acl/cache.hpp"

#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "scanner/names.hpp"

namespace skav::acl {

namespace {

// The title entries use 't', so a new kind needs another letter. It must not be a digit, which
// would run into the length in front of it in the key.
char permission_kind(Permission p, bool is_agent) {
  if (is_agent) return p == Permission::read ? 'R' : 'E';
  return p == Permission::read ? 'r' : 'e';
}

}  // namespace

// --- the cache ---------------------------------------------------------------------

std::string AclDecisionCache::key(std::string_view user, std::string_view page, char kind) {
  // The user's length first, so no user and page pair can pose as another.
  std::string k = std::to_string(user.size());
  // User "ann", page "home", kind 'r' gives "3rannhome". Without the length, users "a" and "ab"
  // with pages "bc" and "c" would share one key.
  k.reserve(k.size() + user.size() + page.size() + 2);
  k += kind;
  k.append(user);
  k.append(page);
  return k;
}

// The caller holds mu_, which is not recursive, so code under the lock calls this and not clear().
// The counter moves under the same lock as the emptying, so insert_if can't see one without the
// other.
void AclDecisionCache::empty_locked() {
  decisions_.clear();
  titles_.clear();
  ++generation_;
}

std::optional<AclDecision> AclDecisionCache::get(std::string_view user, std::string_view page, Permission permission,
                                                 bool is_agent) const {
  std::string k = key(user, page, permission_kind(permission, is_agent));
  std::lock_guard lock(mu_);
  auto it = decisions_.find(k);
  if (it == decisions_.end()) return std::nullopt;
  return it->second;
}

void AclDecisionCache::insert(std::string_view user, std::string_view page, Permission permission, AclDecision decision,
                              bool is_agent) {
  std::string k = key(user, page, permission_kind(permission, is_agent));
  std::lock_guard lock(mu_);
  // Both maps count toward the limit, and the test comes before the insert: at 100,000 entries the
  // cache drops to none and then holds one. Overwriting an existing key in a full cache empties it
  // too.
  if (decisions_.size() + titles_.size() >= kMaxEntries) empty_locked();
  decisions_.insert_or_assign(std::move(k), std::move(decision));
}

void AclDecisionCache::insert_if(std::uint64_t generation, std::string_view user, std::string_view page,
                                 Permission permission, AclDecision decision, bool is_agent) {
  std::string k = key(user, page, permission_kind(permission, is_agent));
  std::lock_guard lock(mu_);
  // Checked under the lock that also guards the insert, so no emptying can slip in between. If the
  // next line empties a full cache, other results still being worked out under the old generation
  // are dropped as well.
  if (generation != generation_) return;
  if (decisions_.size() + titles_.size() >= kMaxEntries) empty_locked();
  decisions_.insert_or_assign(std::move(k), std::move(decision));
}

std::optional<TitleVisibility> AclDecisionCache::get_title(std::string_view user, std::string_view page) const {
  std::string k = key(user, page, 't');
  std::lock_guard lock(mu_);
  auto it = titles_.find(k);
  if (it == titles_.end()) return std::nullopt;
  return it->second;
}

void AclDecisionCache::insert_title_if(std::uint64_t generation, std::string_view user, std::string_view page,
                                       TitleVisibility t) {
  std::string k = key(user, page, 't');
  std::lock_guard lock(mu_);
  if (generation != generation_) return;
  if (decisions_.size() + titles_.size() >= kMaxEntries) empty_locked();
  titles_.insert_or_assign(std::move(k), t);
}

// Looks at the browser's entries alone, kind 'r'. A denial may come back without a title, since
// the two are stored separately; the caller then has to evaluate again.
std::optional<AclDecisionCache::ReadHit> AclDecisionCache::get_read(std::string_view user,
                                                                    std::string_view page) const {
  std::string k = key(user, page, 'r');
  std::lock_guard lock(mu_);
  auto it = decisions_.find(k);
  if (it == decisions_.end()) return std::nullopt;
  ReadHit hit{it->second.allowed, std::nullopt};
  if (!hit.allowed) {
    // Turns "3rannhome" into "3tannhome" in place. The index is the number of digits in the
    // length: 1 here, 2 for a user of 12 bytes.
    k[std::to_string(user.size()).size()] = 't';  // the kind follows the length
    if (auto t = titles_.find(k); t != titles_.end()) hit.title = t->second;
  }
  return hit;
}

bool AclDecisionCache::set_version(std::optional<std::string> version) {
  std::lock_guard lock(mu_);
  // A new cache holds no version, so the first real version counts as a change and moves the
  // generation.
  if (version == version_) return false;
  empty_locked();
  version_ = std::move(version);
  return true;
}

void AclDecisionCache::clear() {
  std::lock_guard lock(mu_);
  empty_locked();
}

// Takes the lock twice so that the file is looked at without holding it and lookups in other
// threads need not wait for the disk.
void AclDecisionCache::sync_policy(const std::string& vault_root) {
  const auto at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    // The first call always looks, as no stamp is stored yet, and an interval of zero looks on
    // each call. With 100 ms, a call 40 ms after the last look returns here and one at 100 ms
    // looks again.
    if (policy_ && check_interval_.count() > 0 && at - last_check_ < check_interval_) return;
    // Set before the file is looked at, so threads arriving meanwhile return early instead of
    // repeating the look.
    last_check_ = at;
  }
  // Stays at its defaults when the file has no identity to read, so a missing policy is a state
  // like any other and compares unequal once the file appears.
  PolicyStamp now;
  if (auto id = fs::file_identity(policy_path(vault_root))) {
    // The change time is left out: a chmod changes no decision.
    now = PolicyStamp{true, id->mtime_sec * 1'000'000'000 + id->mtime_nsec, id->size, id->inode, id->device};
  }
  std::lock_guard lock(mu_);
  if (policy_ && *policy_ == now) return;
  // The first stamp has nothing to be compared with, so it is recorded without emptying.
  if (policy_) empty_locked();
  policy_ = now;
}

std::uint64_t AclDecisionCache::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::size_t AclDecisionCache::size() const {
  std::lock_guard lock(mu_);
  return decisions_.size() + titles_.size();
}

// --- pages ---------------------------------------------------------------------------

AclPages AclPages::of(const std::vector<types::ParsedFile>& files) {
  std::vector<AclPage> pages;
  pages.reserve(files.size());
  // Keeps a pointer to the file's blocks, not a copy: the files must outlive the result and stay
  // where they are in memory.
  for (const types::ParsedFile& f : files) pages.push_back(AclPage{canonical_page(f.path), f.page_name, &f.tvl_blocks});
  return of(std::move(pages));
}

AclPages AclPages::of(std::vector<AclPage> pages) {
  AclPages out;
  out.pages_ = std::move(pages);
  out.slugs_.reserve(out.pages_.size());
  // The index stores positions, not pointers, so it stays valid when the whole object is copied or
  // moved.
  for (std::size_t i = 0; i < out.pages_.size(); ++i) {
    out.slugs_.push_back(out.pages_[i].slug);
    out.by_folded_slug_.emplace(text::ascii_lower(out.pages_[i].slug), i);  // the first page keeps its place
  }
  return out;
}

// Folds ASCII letters and nothing else, so "Finance" finds "finance". The pointer returned lives
// as long as this object's page list.
const AclPage* AclPages::find(std::string_view request_slug) const {
  auto it = by_folded_slug_.find(text::ascii_lower(request_slug));
  return it == by_folded_slug_.end() ? nullptr : &pages_[it->second];
}

// --- the service ---------------------------------------------------------------------

AclDecision AccessControl::decide_synced(const AclQuery& query, const std::vector<types::TvlBlock>& page_blocks,
                                         const std::vector<std::string>& page_names) {
  if (auto hit = cache_.get(query.user, query.page, query.permission, query.is_agent)) return std::move(*hit);
  // Read before evaluating: read afterwards, it would let a decision made under the old policy
  // pass as current.
  std::uint64_t generation = cache_.generation();
  auto ev = evaluate(ctx_, query, page_blocks, page_names);
  if (!ev) return AclDecision{};
  if (!ev->time_bound) {
    cache_.insert_if(generation, query.user, query.page, query.permission, ev->decision, query.is_agent);
    // Title entries have no agent form, so an agent's evaluation must not write one. An allowed
    // read needs none, as get_read consults titles for denials alone.
    if (query.permission == Permission::read && !query.is_agent && !ev->decision.allowed)
      cache_.insert_title_if(generation, query.user, query.page, title_visibility_of(*ev, query.user, query.page));
  }
  return std::move(ev->decision);
}

AclDecision AccessControl::decide(const AclQuery& query, const std::vector<types::TvlBlock>& page_blocks,
                                  const std::vector<std::string>& page_names) {
  cache_.sync_policy(ctx_.vault_root);
  return decide_synced(query, page_blocks, page_names);
}

AclDecision AccessControl::decide_page(const AclPages& pages, std::string_view user, std::string_view request_page,
                                       Permission permission, bool is_agent) {
  static const std::vector<types::TvlBlock> kNoBlocks;
  const AclPage* page = pages.find(request_page);
  AclQuery q{std::string(user), page ? page->slug : canonical_page(request_page), now_millis(), permission, is_agent};
  // Both branches are const lvalues, so the blocks are passed by reference and not copied. A page
  // that is not found, or has no blocks, is asked about with an empty list.
  return decide(q, page && page->blocks ? *page->blocks : kNoBlocks, pages.slugs());
}

bool AccessControl::can_edit(const AclPages& pages, std::string_view user, std::string_view request_page,
                             bool is_agent) {
  return decide_page(pages, user, request_page, Permission::edit, is_agent).allowed;
}

AccessControl::ReadOutcome AccessControl::listing_read(const AclPages& pages, const AclPage& page,
                                                       std::string_view user, std::int64_t now) {
  static const std::vector<types::TvlBlock> kNoBlocks;
  if (auto hit = cache_.get_read(user, page.slug)) {
    if (hit->allowed) return {true, TitleVisibility::title_default};
    // A cached denial without a title falls through to a full evaluation, which supplies both.
    if (hit->title) return {false, *hit->title};
  }
  std::uint64_t generation = cache_.generation();
  // Asked as the browser, to match the entries get_read looks at and the inserts below write.
  AclQuery q{std::string(user), page.slug, now, Permission::read, false};
  auto ev = evaluate(ctx_, q, page.blocks ? *page.blocks : kNoBlocks, pages.slugs());
  // A failed question denies, and the title question fails the same way.
  if (!ev) return {false, TitleVisibility::title_default, false};
  TitleVisibility title = title_visibility_of(*ev, user, page.slug);
  if (!ev->time_bound) {
    cache_.insert_if(generation, user, page.slug, Permission::read, ev->decision);
    if (!ev->decision.allowed) cache_.insert_title_if(generation, user, page.slug, title);
  }
  return {ev->decision.allowed, title, !ev->time_bound};
}

bool AccessControl::for_each_unreadable(
    const AclPages& pages, std::string_view user,
    const std::function<void(const AclPage&, TitleVisibility, VisibilityMode)>& shown) {
  const VisibilityMode mode = visibility_mode(ctx_.vault_root);
  cache_.sync_policy(ctx_.vault_root);
  // Taken after the sync, so an emptying done by the sync itself does not count against this walk.
  const std::uint64_t generation = cache_.generation();
  // One time for the whole walk, so pages with time windows are judged at the same moment.
  const std::int64_t now = now_millis();
  bool kept = true;
  for (const AclPage& page : pages.pages()) {
    ReadOutcome r = listing_read(pages, page, user, now);
    kept = kept && r.kept;
    if (!r.allowed) shown(page, r.title, mode);
  }
  // An emptying during the walk removes outcomes already counted as kept. From an empty cache,
  // 60,000 denied pages need 120,000 entries, so the limit is reached midway, the generation moves
  // and the answer is false.
  return kept && cache_.generation() == generation;
}

namespace {

// A conclusion about the title outranks the vault's mode: a hidden title stays hidden in a
// transparent vault, and a visible one shows as transparent in a hidden vault.
VisibilityMode listing_mode(TitleVisibility title, VisibilityMode mode) {
  return title == TitleVisibility::title_hidden    ? VisibilityMode::hidden
         : title == TitleVisibility::title_visible ? VisibilityMode::transparent
                                                   : mode;
}

// Differs from listing_mode for a mixed vault with no title conclusion: the name table says mixed,
// while the tree hides the page.
TreeRestriction tree_restriction(TitleVisibility title, VisibilityMode mode) {
  return title == TitleVisibility::title_hidden    ? TreeRestriction::hidden
         : title == TitleVisibility::title_visible ? TreeRestriction::locked
         : mode == VisibilityMode::transparent     ? TreeRestriction::grayed
                                                   : TreeRestriction::hidden;
}

}  // namespace

std::map<std::string, VisibilityMode> AccessControl::restricted_page_names(const AclPages& pages,
                                                                           std::string_view user) {
  std::map<std::string, VisibilityMode> out;
  for_each_unreadable(pages, user, [&](const AclPage& page, TitleVisibility title, VisibilityMode mode) {
    // Pages sharing a name share one entry, and the last unreadable one sets it. A readable page
    // of that name does not remove it.
    out.insert_or_assign(page.page_name, listing_mode(title, mode));
  });
  return out;
}

std::map<std::string, TreeRestriction> AccessControl::restricted_tree_slugs(const AclPages& pages,
                                                                            std::string_view user) {
  std::map<std::string, TreeRestriction> out;
  for_each_unreadable(pages, user, [&](const AclPage& page, TitleVisibility title, VisibilityMode mode) {
    out.insert_or_assign(page.slug, tree_restriction(title, mode));
  });
  return out;
}

AccessControl::Restrictions AccessControl::restrictions(const AclPages& pages, std::string_view user, bool* kept) {
  Restrictions out;
  const bool all_kept =
      for_each_unreadable(pages, user, [&](const AclPage& page, TitleVisibility title, VisibilityMode mode) {
        const VisibilityMode shown = listing_mode(title, mode);
        out.names.insert_or_assign(page.page_name, shown);
        out.tree.insert_or_assign(page.slug, tree_restriction(title, mode));
        // Tests the listing mode, not the tree's: a page the tree hides merely because the vault
        // is mixed is left out. The index is a pointer difference, so `page` must be the element
        // inside pages.pages(), never a copy; the walk's order makes the list ascending.
        if (shown == VisibilityMode::hidden)
          out.hidden.push_back(static_cast<std::size_t>(&page - pages.pages().data()));
      });
  if (kept) *kept = all_kept;
  return out;
}

}  // namespace skav::acl
