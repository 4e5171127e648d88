// The server's memo of access decisions and the access service in front of
// the questions: every gate, listing, live-editing upgrade and MCP page
// check asks through it.
//
// The cache is keyed by (user, permission, canonical page), an agent's
// questions apart from the browser's. It remembers
// the policy file's (mtime, size, inode) and empties itself when they
// change, hand edits included; a decision whose theory holds a time window
// is never stored (it would keep granting after the window closed); it
// holds at most kMaxEntries decisions and is emptied when full; a failed
// question is answered as a denial and never stored. The policy file is
// looked at no more often than every kPolicyCheckInterval: a stat costs
// more than a thousand lookups, and a hand edit that takes effect a tenth
// of a second later is still the next request's. The routes that write the
// policy empty the cache themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "acl/acl.hpp"
#include "types/page.hpp"

namespace skav::acl {

class AclDecisionCache {
 public:
  static constexpr std::size_t kMaxEntries = 100'000;
  static constexpr std::chrono::milliseconds kPolicyCheckInterval{100};

  explicit AclDecisionCache(std::chrono::milliseconds policy_check_interval = kPolicyCheckInterval)
      : check_interval_(policy_check_interval) {}

  // An agent's questions are entries of their own: an agent is refused
  // what the same user's browser may do (editing the page "access").
  std::optional<AclDecision> get(std::string_view user, std::string_view page, Permission permission,
                                 bool is_agent = false) const;
  // Stores a decision; a full cache is emptied first.
  void insert(std::string_view user, std::string_view page, Permission permission, AclDecision decision,
              bool is_agent = false);
  // The same, only while nothing has emptied the cache since `generation`
  // was read: a decision made under a policy that has since changed is
  // dropped.
  void insert_if(std::uint64_t generation, std::string_view user, std::string_view page, Permission permission,
                 AclDecision decision, bool is_agent = false);

  // The title visibility of a page the user may not read, kept beside the
  // read decisions and emptied with them.
  std::optional<TitleVisibility> get_title(std::string_view user, std::string_view page) const;
  void insert_title_if(std::uint64_t generation, std::string_view user, std::string_view page, TitleVisibility t);

  // For listings: whether a cached read decision allows, and when it
  // denies, the cached title visibility; one lock, no proof copied.
  struct ReadHit {
    bool allowed = false;
    std::optional<TitleVisibility> title;
  };
  std::optional<ReadHit> get_read(std::string_view user, std::string_view page) const;

  // False when the version is the stored one; otherwise empties the cache,
  // stores the version and returns true.
  bool set_version(std::optional<std::string> version);
  // Empties the cache and keeps the version.
  void clear();
  // Empties the cache when the policy file is not the one the decisions
  // were made under (its mtime, size or inode differ, or it came or went).
  // Within the check interval of the last look it does nothing.
  void sync_policy(const std::string& vault_root);

  // Counts the emptyings; insert_if compares it.
  std::uint64_t generation() const;
  std::size_t size() const;

 private:
  struct PolicyStamp {
    bool exists = false;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0, inode = 0, device = 0;
    friend bool operator==(const PolicyStamp&, const PolicyStamp&) = default;
  };
  static std::string key(std::string_view user, std::string_view page, char kind);
  void empty_locked();

  mutable std::mutex mu_;
  std::optional<std::string> version_;
  std::optional<PolicyStamp> policy_;
  std::chrono::milliseconds check_interval_;
  std::chrono::steady_clock::time_point last_check_{};
  std::uint64_t generation_ = 0;
  std::unordered_map<std::string, AclDecision> decisions_;
  std::unordered_map<std::string, TitleVisibility> titles_;
};

// One page as the questions see it.
struct AclPage {
  std::string slug;       // canonical_page of its path
  std::string page_name;  // the page record's name
  const std::vector<types::TvlBlock>* blocks = nullptr;
};

// The pages of a vault, built once per index: their canonical names, and
// the lookup of a request's page by slug with ASCII letters compared
// without case. Points into the files it was made from.
class AclPages {
 public:
  static AclPages of(const std::vector<types::ParsedFile>& files);
  static AclPages of(std::vector<AclPage> pages);

  const std::vector<AclPage>& pages() const { return pages_; }
  const std::vector<std::string>& slugs() const { return slugs_; }
  // The first page whose slug equals the request's, or nothing.
  const AclPage* find(std::string_view request_slug) const;

 private:
  std::vector<AclPage> pages_;
  std::vector<std::string> slugs_;
  std::unordered_map<std::string, std::size_t> by_folded_slug_;
};

// How the sidebar tree shows a page the user may not read.
enum class TreeRestriction : std::uint8_t { grayed, locked, hidden };

class AccessControl {
 public:
  explicit AccessControl(AclContext ctx,
                         std::chrono::milliseconds policy_check_interval = AclDecisionCache::kPolicyCheckInterval)
      : ctx_(std::move(ctx)), cache_(policy_check_interval) {}

  const AclContext& context() const { return ctx_; }
  AclDecisionCache& cache() { return cache_; }

  // The decision through the cache; `query.page` is canonical. A failed
  // question is a denial with basis -d and no proof, and is not stored.
  AclDecision decide(const AclQuery& query, const std::vector<types::TvlBlock>& page_blocks,
                     const std::vector<std::string>& page_names);

  // The request's page resolved among `pages` (else the request's slug made
  // canonical), asked about at the current time.
  AclDecision decide_page(const AclPages& pages, std::string_view user, std::string_view request_page,
                          Permission permission, bool is_agent = false);
  bool can_edit(const AclPages& pages, std::string_view user, std::string_view request_page, bool is_agent = false);

  // The pages the user may not read, by page name, with how listings show
  // them: hidden for hidden-from, transparent for visible-title, the
  // vault's mode otherwise.
  std::map<std::string, VisibilityMode> restricted_page_names(const AclPages& pages, std::string_view user);
  // The same by slug for the sidebar tree: hidden for hidden-from, locked
  // for visible-title, otherwise grayed in a transparent vault and hidden
  // in the others.
  std::map<std::string, TreeRestriction> restricted_tree_slugs(const AclPages& pages, std::string_view user);
  // Both tables from one walk, for a view that needs the two. `kept`, when
  // given, tells whether every page's outcome now stands in the cache (no
  // failed or time-bound question), so that the tables hold until the
  // cache is next emptied.
  struct Restrictions {
    std::map<std::string, VisibilityMode> names;
    std::map<std::string, TreeRestriction> tree;
    // The places (in `pages`) of the pages whose very existence is kept
    // from the user: those listed as hidden.
    std::vector<std::size_t> hidden;
  };
  Restrictions restrictions(const AclPages& pages, std::string_view user, bool* kept = nullptr);

 private:
  struct ReadOutcome {
    bool allowed = false;
    TitleVisibility title = TitleVisibility::title_default;
    bool kept = true;  // the outcome stands in the cache
  };
  // The read decision of one page of a listing and, when denied, its title
  // visibility, from the cache or from one evaluation. The caller has
  // synced the cache.
  ReadOutcome listing_read(const AclPages& pages, const AclPage& page, std::string_view user, std::int64_t now);
  // Calls `shown` for every page of the listing the user may not read, with
  // its title visibility and the vault's visibility mode.
  // Returns whether every outcome stands in the cache.
  bool for_each_unreadable(const AclPages& pages, std::string_view user,
                           const std::function<void(const AclPage&, TitleVisibility, VisibilityMode)>& shown);
  AclDecision decide_synced(const AclQuery& query, const std::vector<types::TvlBlock>& page_blocks,
                            const std::vector<std::string>& page_names);

  AclContext ctx_;
  AclDecisionCache cache_;
};

}  // namespace skav::acl
