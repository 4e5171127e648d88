#pragma once

// The site build's driver: what its steps share, each step kept in the
// file of its part of the build (build.cpp, build_pages.cpp,
// build_site_files.cpp), the driver's own helpers in build_driver.cpp.

#include "site/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/fs/confined.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/html/html.hpp"
#include "base/json/json.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "engine/backlinks.hpp"
#include "engine/context.hpp"
#include "engine/render.hpp"
#include "engine/sidebar.hpp"
#include "engine/site_texts.hpp"
#include "graph/export.hpp"
#include "history/git_commit.hpp"
#include "merkle/blake3.hpp"
#include "render/frontmatter.hpp"
#include "render/render.hpp"
#include "scanner/frontmatter.hpp"
#include "scanner/walk.hpp"
#include "site/build_cache.hpp"
#include "site/extras.hpp"
#include "site/graph_positions.hpp"
#include "site/history.hpp"
#include "site/indexes.hpp"
#include "site/layout.hpp"
#include "site/robots.hpp"
#include "site/search/shards.hpp"
#include "site/static_files.hpp"
#include "template/renderer.hpp"
#include "types/file_bytes.hpp"
#include "types/state_dir.hpp"

namespace skav::site::build_steps {

namespace ctx = engine::context;
namespace eng = engine;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kHeaders =
    "/_static/*\n  Cache-Control: public, max-age=31536000, immutable\n\n/*.json\n  Cache-Control: public, "
    "max-age=3600\n";
inline constexpr std::string_view kMarkerText = "This folder is a site written by `skav build`; vault walks skip it.\n";

// What the build takes from a page's text: read from the file, or from
// the build cache while the page's record says the file is as it was.
// The text itself is not kept: each step that needs it reads the file, so
// that the build holds the texts of the pages at work, not of the vault.
struct PageInput {
  json::Value frontmatter;
  std::string frontmatter_json;  // compact; empty when it has no JSON form
  std::string description;
  std::string digest;  // of the text, for the keys of the pages that show it
};

// Pieces of a key, each with its length, so no two lists of pieces hash
// alike.
// Each piece goes in as its length, then its bytes; short ones are
// gathered and hashed together, since a page's key has hundreds of them
// and the hasher costs more per call than per byte.
class KeyHasher {
 public:
  KeyHasher& add(std::string_view s);
  // Seven bits a byte, the high bit set on all but the last: no code is
  // the start of another, and the short lengths of most pieces take one.
  KeyHasher& add(std::uint64_t n);
  KeyHasher& add_optional(const std::optional<std::string>& s);
  std::string hex();

 private:
  static constexpr std::size_t kGathered = 64u << 10;
  void flush();
  merkle::Hasher h_;
  std::string buffer_;
};

// Helpers of several steps (build.cpp).
std::uint64_t ms_since(Clock::time_point t);
std::string source_extension(std::string_view path);
std::string json_quoted(std::string_view s);
std::string_view folder_of(std::string_view path);
bool is_fountain(std::string_view path);
bool names_social_image(std::string_view html);
void add_tree(KeyHasher& h, const std::string& dir, const std::string& rel, int depth);
const std::string& program_identity();
std::string facts_stamp(const types::ParsedFile& f);
std::string text_digest(std::string_view text);
bool may_hold_repository(const std::string& root);
std::string compact_json(const json::Value& v);
void add_page_links(KeyHasher& h, const std::vector<ctx::PageLink>& pages);
void add_folder_nodes(KeyHasher& h, const std::vector<ctx::FolderNode>& nodes);
std::string site_context_digest(const ctx::SiteContext& s);

class Driver {
 public:
  Driver(const engine::VaultIndex& index, const BuildOptions& options, OutputDir out);

  Result<BuildReport> run();

 private:
  void line(std::string_view text) const;
  template <class... A>
  void verbose(fmt::format_string<A...> f, A&&... args) const {
    if (opt_.verbose) line(fmt::format(f, std::forward<A>(args)...));
  }
  // The template failure's text goes out first; the error carries its
  // display text.
  Error render_error(std::string_view label, const templating::RenderError& e) const;
  // `copy_here`: see write_out; the files written on the build's own
  // thread, between the parallel steps, are better left to the pass,
  // which compresses on every core.
  Status write_html(std::string_view rel, std::string html, bool copy_here = false);
  // A file of the site that the Brotli pass would read back: its copy is
  // made here, on the worker that has its bytes, once they are written.
  // A file found already there is left to the pass, which knows whether
  // its copy still stands.
  Status write_out(std::string_view rel, std::string_view bytes);
  unsigned threads() const;
  // The text of the page at index position `file`, read from its file.
  Result<std::string> source(std::size_t file) const;
  // The same for the search index, which reads a file itself when given
  // nullptr: the text stands until the next call on the same thread.
  std::function<const std::string*(std::size_t)> search_text_of() const;

  // Each page's facts stamp, and its text digest as the cache has it
  // (empty where it has none).
  void stamp_pages();
  Status read_pages();
  Status prepare_site(const std::string& site_url);
  Status write_search_index();
  Status write_graph_index();
  std::string links_key() const;
  std::string site_key(const eng::IndexTexts& texts) const;
  std::string page_key(std::size_t i, const ctx::PageContext& page, std::string_view commits) const;
  Status write_listings(const eng::IndexTexts& texts);
  std::optional<Error> write_listing(const eng::IndexTexts& texts, const json::Value::Array& pages, std::size_t number);
  Status write_site_file(std::string_view rel, const std::function<Status()>& make);
  Status write_kept(std::string_view rel, const std::string& key, const std::function<Status()>& make);
  Status write_page(std::size_t i, const eng::IndexTexts& texts);
  struct Folders {
    std::vector<std::string> paths;
    std::vector<std::string> warnings;
  };
  Folders site_folders() const;
  Status write_pages(const eng::IndexTexts& texts, const std::vector<std::string>& folders,
                     std::vector<std::optional<Error>>& folder_errors);
  Status write_folder(const std::string& folder, const eng::IndexTexts& texts);
  Status write_vault_history(const ctx::SiteContext& context, const json::Value& entries);
  Status write_tag_cloud();
  // The site's template value, made once beside the steps before the
  // pages (or by the first render that comes before). Safe from many
  // threads.
  const eng::SiteValue& site_value() const;
  Status write_robots();
  Status copy_attachments();
  Status write_graph_page();

  // The steps of run(), over what the work beside the pages shares.
  struct Side;
  void start_side_work(Side& side, const std::string& site_url);
  Status write_front_and_pages(Side& side, const eng::IndexTexts& texts);
  Status write_site_files(Side& side, const ctx::SiteContext& context);
  Result<BuildReport> finish(Side& side);
  void keep_caches_in_state_folder();

  const engine::VaultIndex& index_;
  const BuildOptions& opt_;
  OutputDir out_;
  templating::TemplateRenderer renderer_;
  mutable std::mutex log_mutex_;
  std::string vault_name_;
  fs::ConfinedRoot vault_dir_;
  // What the build keeps for the next one, in the vault's state folder.
  std::string cache_file_, positions_file_;
  mutable std::vector<PageInput> pages_;
  StringSet page_slugs_;
  BuildHistory history_;
  std::shared_ptr<const extras::Cards> cards_;
  std::optional<history::GitRepository> git_;
  // Every file's commits, walked once for the whole build (or read from
  // the cache made for this HEAD) beside the rest of the preparation; the
  // walk alone uses the repository.
  std::future<history::git_commit::FileHistories> git_walk_;
  std::once_flag git_walked_;
  std::optional<history::git_commit::FileHistories> git_histories_;
  void start_git_walk();
  const history::git_commit::FileHistories* git_histories();
  StringMap<std::string> versions_;
  std::string graph_text_;
  std::optional<fs::FileIdentity> graph_file_;  // as it stood once written
  std::optional<fs::FileIdentity> graph_was_;   // the last file, when this is it with the time replaced
  std::vector<SameBytes> graph_same_;
  types::FileBytes search_bytes_;
  std::optional<WrittenBytes> search_written_;
  std::vector<std::string> page_stamps_, search_digests_;  // by file
  std::unique_ptr<ctx::SiteContext> context_;              // SiteValue holds on to it
  std::string context_digest_, pages_digest_;
  mutable std::once_flag site_once_;
  mutable std::unique_ptr<const eng::SiteValue> site_;
  std::string history_text_;
  std::vector<StaticFile> static_files_;
  std::atomic<std::uint64_t> images_{0};
  std::atomic<std::uint64_t> reused_{0};
  std::atomic<bool> home_failed_{false};  // no page is begun after
  std::vector<char> kept_pages_;          // by file: taken from the cache
  // By file: the key of its social card, and the file whose folder holds
  // that card (the first page of the same card in index order, so that
  // pages of one card share one image), drawn once.
  std::vector<std::string> card_keys_;
  std::vector<std::size_t> card_home_;
  std::unique_ptr<std::once_flag[]> card_once_;
  std::vector<Status> card_drawn_;
  void place_cards(const std::vector<std::size_t>& rendered);
  Status write_card_of(std::size_t i, bool* drew);
  // By file: the vault files its rendered page links or embeds, found by
  // the page's own parse; a page not rendered here has none known.
  std::vector<std::optional<std::vector<std::string>>> page_files_;
  // The backlinks of each file whose name other files share.
  eng::SharedNameBacklinks linked_from_;
  BuildCache cache_;
  std::string site_key_;  // empty: no page is taken from the cache
  BuildReport report_;
};

}  // namespace skav::site::build_steps
