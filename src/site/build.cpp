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
#include "base/log.hpp"
#include "base/parallel.hpp"
#include "base/json/writer.hpp"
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
#include "site/static_files.hpp"
#include "site/search/shards.hpp"
#include "template/renderer.hpp"
#include "types/file_bytes.hpp"
#include "types/state_dir.hpp"

namespace skav::site {

namespace {

namespace ctx = engine::context;
namespace eng = engine;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kHeaders =
    "/_static/*\n  Cache-Control: public, max-age=31536000, immutable\n\n/*.json\n  Cache-Control: public, max-age=3600\n";
constexpr std::string_view kMarkerText = "This folder is a site written by `skav build`; vault walks skip it.\n";

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// What the build takes from a page's text: read from the file, or from
// the build cache while the page's record says the file is as it was.
// The text itself is read once, when first needed.
struct PageInput {
  json::Value frontmatter;
  std::string frontmatter_json;  // compact; empty when it has no JSON form
  std::string description;
  std::string digest;  // of the text, for the keys of the pages that show it
  std::once_flag read_once;
  std::optional<Result<std::string>> text;
  std::string read_digest;  // of `text` when read, set with it
};

// Pages listed on the home page and on each listing page after it.

// The extension of the source copy: "md" when the file has none.
std::string source_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "md";
  const std::string_view ext = name.substr(dot + 1);
  return text::is_valid_utf8(ext) ? std::string(ext) : "md";
}

std::string json_quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// The folder of a vault path, "" at the root.
std::string_view folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool is_fountain(std::string_view path) {
  return path.size() > 9 && path.substr(path.size() - 9) == ".fountain";
}

// Whether a rendered page shows a social card: its head names a preview
// image, as the default layout does and the docs, minimal and fountain
// layouts do not.
bool names_social_image(std::string_view html) {
  const std::string_view head = html.substr(0, html.find("</head>"));
  return head.find("og:image") != std::string_view::npos || head.find("twitter:image") != std::string_view::npos;
}

// Pieces of a key, each with its length, so no two lists of pieces hash
// alike.
// Each piece goes in as its length, then its bytes; short ones are
// gathered and hashed together, since a page's key has hundreds of them
// and the hasher costs more per call than per byte.
class KeyHasher {
 public:
  KeyHasher& add(std::string_view s) {
    add(static_cast<std::uint64_t>(s.size()));
    if (s.size() > kGathered / 4) {
      flush();
      h_.update(s.data(), s.size());
    } else {
      buffer_.append(s);
      if (buffer_.size() >= kGathered) flush();
    }
    return *this;
  }
  // Seven bits a byte, the high bit set on all but the last: no code is
  // the start of another, and the short lengths of most pieces take one.
  KeyHasher& add(std::uint64_t n) {
    char code[10];
    std::size_t k = 0;
    for (; n >= 0x80; n >>= 7) code[k++] = static_cast<char>(0x80 | (n & 0x7f));
    code[k++] = static_cast<char>(n);
    buffer_.append(code, k);
    return *this;
  }
  KeyHasher& add_optional(const std::optional<std::string>& s) { return s ? add("1").add(*s) : add("0"); }
  std::string hex() {
    flush();
    return h_.finalize().to_hex();
  }

 private:
  static constexpr std::size_t kGathered = 64u << 10;
  void flush() {
    h_.update(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  merkle::Hasher h_;
  std::string buffer_;
};

// Every file under `dir` (links followed, as the template loader does),
// by path relative to it, in byte order.
void add_tree(KeyHasher& h, const std::string& dir, const std::string& rel, int depth) {
  auto entries = fs::list_dir(dir);
  if (!entries) return;
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const fs::DirEntry& e : *entries) {
    const std::string path = dir + "/" + e.name;
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (fs::is_dir(path)) {
      h.add("d").add(child);
      if (depth < 32) add_tree(h, path, child, depth + 1);
    } else if (auto bytes = fs::read_file(path)) {
      h.add("f").add(child).add(*bytes);
    } else {
      h.add("?").add(child);
    }
  }
}

// Identifies this program: a rebuilt or replaced one makes every page
// again. Looked at once per process, through the opened file (a program
// run under a tool such as valgrind is that program, not the tool).
const std::string& program_identity() {
  static const std::string identity = [] {
    KeyHasher h;
    struct stat st {};
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      h.add(std::to_string(st.st_size)).add(std::to_string(st.st_dev)).add(std::to_string(st.st_ino));
      h.add(std::to_string(st.st_mtim.tv_sec)).add(std::to_string(st.st_mtim.tv_nsec));
    } else {
      h.add("unknown program");
    }
    if (fd >= 0) ::close(fd);
    return h.hex();
  }();
  return identity;
}

// What stands for a page's text in the build cache: its record's time and
// Merkle root, which the vault load keeps only while the file is as it
// was. Empty for a record without a root: such a page is always read.
std::string facts_stamp(const types::ParsedFile& f) {
  if (!f.file_merkle) return {};
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(f.mtime.time_since_epoch()).count();
  KeyHasher h;
  h.add("facts-1").add(program_identity()).add(f.path).add(std::to_string(ticks));
  h.add(std::string_view(reinterpret_cast<const char*>(f.file_merkle->root_hash.bytes.data()),
                         f.file_merkle->root_hash.bytes.size()));
  return h.hex();
}

// What stands for a page's text in the keys of what is made from it.
std::string text_digest(std::string_view text) {
  const types::Hash32 digest = merkle::blake3(text);
  return std::string(reinterpret_cast<const char*>(digest.bytes.data()), digest.bytes.size());
}

// The git library sets itself up (reading the system's certificates among
// the rest) on first use, which a rebuild feels; a folder with neither a
// ".git" nor a "HEAD" is no repository it could open without searching.
bool may_hold_repository(const std::string& root) {
  struct stat st {};
  return ::lstat((root + "/.git").c_str(), &st) == 0 || ::lstat((root + "/HEAD").c_str(), &st) == 0;
}

std::string compact_json(const json::Value& v) {
  json::Writer w(json::Layout::Compact);
  json::write_value(w, v);
  return w.failed() ? std::string() : w.take();
}

// The fields of page listings and of the folder tree, one by one, as the
// templates see them through ctx::to_value: their JSON would cost more
// than the rest of a kept site.
void add_page_links(KeyHasher& h, const std::vector<ctx::PageLink>& pages) {
  h.add(pages.size());
  for (const ctx::PageLink& p : pages)
    h.add(p.title).add(p.slug).add(p.outlink_count).add(p.backlink_count).add(p.extension);
}

void add_folder_nodes(KeyHasher& h, const std::vector<ctx::FolderNode>& nodes) {
  h.add(nodes.size());
  for (const ctx::FolderNode& n : nodes) {
    h.add(n.name).add(n.is_folder ? "folder" : "page").add(n.slug).add(n.extension).add_optional(n.denied_style);
    add_folder_nodes(h, n.children);
  }
}

// Every field of the site's context; empty when its history has no JSON
// form.
std::string site_context_digest(const ctx::SiteContext& s) {
  std::string history = "null";
  if (!s.history.is_null()) {
    history = compact_json(s.history);
    if (history.empty()) return {};
  }
  KeyHasher h;
  h.add("site-context-1").add(s.name);
  add_page_links(h, s.pages);
  add_folder_nodes(h, s.sidebar_tree);
  h.add(s.stats.total_pages).add(s.stats.total_links).add(s.stats.dead_links).add(s.stats.orphans);
  h.add(history).add(s.semantic_available ? "semantic" : "plain").add(s.site_url);
  return h.hex();
}

class Driver {
 public:
  Driver(const engine::VaultIndex& index, const BuildOptions& options, OutputDir out)
      : index_(index),
        opt_(options),
        out_(std::move(out)),
        renderer_(options.vault_root, options.theme, false),
        vault_dir_(options.vault_root) {}

  Result<BuildReport> run();

 private:
  void line(std::string_view text) const {
    std::lock_guard lock(log_mutex_);
    log_line(opt_.log, text);
  }
  template <class... A>
  void verbose(fmt::format_string<A...> f, A&&... args) const {
    if (opt_.verbose) line(fmt::format(f, std::forward<A>(args)...));
  }
  // The template failure's text goes out first; the error carries its
  // display text.
  Error render_error(std::string_view label, const templating::RenderError& e) const {
    line(e.to_text(label));
    return Error(e.display());
  }
  // `copy_here`: see write_out; the files written on the build's own
  // thread, between the parallel steps, are better left to the pass,
  // which compresses on every core.
  Status write_html(std::string_view rel, std::string html, bool copy_here = false) {
    add_asset_versions(html, versions_);
    return copy_here ? write_out(rel, html) : out_.write(rel, html);
  }
  // A file of the site that the Brotli pass would read back: its copy is
  // made here, on the worker that has its bytes, once they are written.
  // A file found already there is left to the pass, which knows whether
  // its copy still stands.
  Status write_out(std::string_view rel, std::string_view bytes) {
    auto wrote = out_.write_changed_at(rel, bytes);
    if (!wrote) return fail(std::move(wrote.error()));
    if (!*wrote || !opt_.brotli || !is_compressible(rel)) return {};
    // The file's stamp as it stands once written: its copy is made from
    // these bytes only while the file is still the one written.
    const std::string& path = **wrote;
    if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      const WrittenBytes written{.bytes = bytes, .file = fs::identity_of(st), .path = path, .lstat_then = &st};
      brotli_early(out_, rel, cache_, &written);
    }
    return {};
  }
  unsigned threads() const { return opt_.threads == 0 ? usable_cores() : opt_.threads; }
  // The text of the page at index position `file`, read on first need.
  const Result<std::string>& source(std::size_t file) const;
  // The same for the steps that read a file themselves when given nullptr.
  std::function<const std::string*(std::size_t)> text_of() const {
    return [this](std::size_t file) -> const std::string* {
      if (file >= pages_.size()) return nullptr;
      const Result<std::string>& text = source(file);
      return text ? &*text : nullptr;
    };
  }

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
  Status write_site_file(std::string_view rel, const std::function<Status()>& make) {
    return write_kept(rel, site_key_, make);
  }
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
  const eng::SiteValue& site_value() const {
    std::call_once(site_once_, [this] { site_ = std::make_unique<const eng::SiteValue>(*context_); });
    return *site_;
  }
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
  void start_git_walk() {
    git_walk_ = std::async(std::launch::async, [this] {
      return history::git_commit::FileHistories::for_head(*git_, history::git_commit::kFileHistoryLimit, opt_.vault_root);
    });
  }
  const history::git_commit::FileHistories* git_histories() {
    if (!git_) return nullptr;
    std::call_once(git_walked_, [&] { git_histories_ = git_walk_.get(); });
    return &*git_histories_;
  }
  StringMap<std::string> versions_;
  std::string graph_text_;
  std::optional<fs::FileIdentity> graph_file_;  // as it stood once written
  std::optional<fs::FileIdentity> graph_was_;   // the last file, when this is it with the time replaced
  std::vector<SameBytes> graph_same_;
  types::FileBytes search_bytes_;
  std::optional<WrittenBytes> search_written_;
  std::vector<std::string> page_stamps_, search_digests_;  // by file
  std::unique_ptr<ctx::SiteContext> context_;  // SiteValue holds on to it
  std::string context_digest_, pages_digest_;
  mutable std::once_flag site_once_;
  mutable std::unique_ptr<const eng::SiteValue> site_;
  std::string history_text_;
  std::vector<StaticFile> static_files_;
  std::atomic<std::uint64_t> images_{0};
  std::atomic<std::uint64_t> reused_{0};
  std::atomic<bool> home_failed_{false};  // no page is begun after
  std::vector<char> kept_pages_;  // by file: taken from the cache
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

const Result<std::string>& Driver::source(std::size_t file) const {
  PageInput& in = pages_[file];
  std::call_once(in.read_once, [&] {
    const std::string& path = index_.files()[file].path;
    auto text = vault_dir_.read_text(path);
    if (!text) text = fail(std::move(text.error()).context(fmt::format("Cannot read {}", fs::escaped_path(path))));
    else in.read_digest = text_digest(*text);  // both the reading of pages and the search index want it
    in.text.emplace(std::move(text));
  });
  return *in.text;
}

void Driver::stamp_pages() {
  const auto& files = index_.files();
  page_stamps_.assign(files.size(), {});
  search_digests_.assign(files.size(), {});
  parallel_batches(files.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      page_stamps_[i] = facts_stamp(files[i]);
      if (!page_stamps_[i].empty())
        if (auto d = cache_.fact_digest(files[i].path, page_stamps_[i])) search_digests_[i] = std::move(*d);
    }
  });
}

Status Driver::read_pages() {
  const auto& files = index_.files();
  std::vector<std::optional<Error>> errors(files.size());
  // Kept for the next build all at once: one lock, not one per page.
  std::vector<char> kept_facts(files.size(), 0);
  parallel_for(files.size(), threads(), [&](std::size_t i) {
    PageInput& in = pages_[i];
    std::string stamp = std::move(page_stamps_[i]);
    if (!stamp.empty())
      if (auto kept = cache_.facts(files[i].path, stamp)) {
        auto fm = kept->frontmatter == "{}" ? json::Result<json::Value>(json::Value::Object{})
                                            : json::from_text<json::Value>(kept->frontmatter);
        if (fm && fm->is_object()) {
          in.frontmatter = std::move(*fm);
          in.frontmatter_json = std::move(kept->frontmatter);
          in.description = std::move(kept->description);
          in.digest = std::move(kept->digest);
          kept_facts[i] = 1;
          return;
        }
      }
    const Result<std::string>& text = source(i);
    if (!text) {
      errors[i] = text.error();
      return;
    }
    bool malformed = false;
    if (auto block = scanner::find_frontmatter(*text)) {
      std::string problem;
      const std::string_view yaml = std::string_view(*text).substr(block->yaml_start, block->yaml_end - block->yaml_start);
      if (auto fm = scanner::yaml_mapping(yaml, &problem)) {
        in.frontmatter = std::move(*fm);
      } else if (!problem.empty()) {
        // The page is built as if it had no frontmatter; not kept, so that
        // every build warns until the block is mended.
        line(scanner::malformed_frontmatter_warning(problem, files[i].path));
        malformed = true;
      }
    }
    if (!in.frontmatter.is_object()) in.frontmatter = json::Value::Object{};
    in.description = render::extract_description(in.frontmatter, *text);
    in.digest = in.read_digest;
    if (stamp.empty() || malformed) return;
    // Kept only when it reads back as the very value (a number JSON cannot
    // hold, or one that reads back as another kind, is not).
    std::string fm = compact_json(in.frontmatter);
    in.frontmatter_json = fm;
    if (fm.empty()) return;
    if (fm != "{}") {
      auto back = json::from_text<json::Value>(fm);
      if (!back || !(*back == in.frontmatter)) return;
    }
    cache_.record_facts(files[i].path, std::move(stamp),
                        {.digest = in.digest, .frontmatter = std::move(fm), .description = in.description});
  });
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (kept_facts[i]) kept.push_back(files[i].path);
  cache_.keep_facts(kept);
  for (auto& e : errors)
    if (e) return fail(std::move(*e));
  return {};
}

// Documents of unchanged pages are copied from the index the last build
// wrote, when that file still stands as it was left.
Status Driver::write_search_index() {
  const auto start = Clock::now();
  SearchIndexLayout layout;
  // The digests the cache did not have, from the texts.
  parallel_for(search_digests_.size(), threads(), [this](std::size_t i) {
    if (!search_digests_[i].empty()) return;
    if (source(i)) search_digests_[i] = pages_[i].read_digest;
  });
  SearchIndexReuse reuse{.digest_of = [this](std::size_t i) { return std::string_view(search_digests_[i]); },
                         .salt = program_identity(),
                         .layout = &layout};
  types::FileBytes& previous = search_bytes_;
  auto path = out_.path_of(kSearchIndexFile);
  std::optional<fs::FileIdentity> before;
  if (path) before = fs::file_identity(*path);
  if (before)
    if (const SearchIndexLayout* old = cache_.search_layout(*before))
      if (previous.read(*path) && previous.text().size() == before->size) {
        reuse.previous_text = previous.text();
        reuse.previous = old;
      }
  SearchShardReport shards;
  if (Status s = write_search_index_and_shards(index_, opt_.vault_root, out_, text_of(), &reuse, &shards); !s)
    return s;
  if (path)
    if (auto id = fs::file_identity(*path)) {
      cache_.record_search(*id, std::move(layout));
      // A new file's copy is made from it read into the memory the last
      // one was read into (fresh pages cost more than the copy), while it
      // still stands as read.
      if (opt_.brotli && !(before == id) && previous.read(*path) && previous.text().size() == id->size &&
          fs::file_identity(*path) == id)
        search_written_ = WrittenBytes{.bytes = previous.text(),
                                       .file = *id,
                                       .was = reuse.copied.empty() ? std::nullopt : before,
                                       .same = std::move(reuse.copied)};
    }
  report_.search_docs_reused = reuse.reused;
  verbose("[skav] search-index: docs={} reused={} duration_ms={}", index_.files().size(), reuse.reused,
          ms_since(start));
  // The palettes read the index in shards, a query only what it needs.
  verbose("[skav] search-shards: shards={} terms={} bytes={}", shards.shards, shards.terms, shards.bytes);
  return {};
}

// What the graph index is made of, but its time: the graph, where its
// names lead, the pages' tags and the vault's name.
std::string graph_index_key(const graph::LinkGraph& graph, const graph::SlugMap& slugs, const graph::TagsMap& tags,
                            std::string_view vault_name) {
  KeyHasher h;
  h.add("graph-index-1").add(program_identity()).add(vault_name).add(graph.encode());
  std::vector<std::pair<std::string_view, std::string_view>> by_name(slugs.begin(), slugs.end());
  std::sort(by_name.begin(), by_name.end());
  for (const auto& [name, slug] : by_name) h.add(name).add(slug);
  h.add("tags");
  std::vector<std::pair<std::string_view, const std::vector<std::string>*>> tagged;
  for (const auto& [name, list] : tags) tagged.emplace_back(name, &list);
  std::sort(tagged.begin(), tagged.end());
  for (const auto& [name, list] : tagged) {
    h.add(name).add(std::to_string(list->size()));
    for (const std::string& t : *list) h.add(t);
  }
  return h.hex();
}

// An unchanged graph takes the last build's file with only its time
// replaced: exporting it again costs more than the rest of a rebuild.
Status Driver::write_graph_index() {
  const auto start = Clock::now();
  graph::TagsMap tags;
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    const json::Value* list = pages_[i].frontmatter.find("tags");
    if (!list || !list->is_array()) continue;
    std::vector<std::string> names;
    for (const json::Value& t : list->as_array())
      if (t.is_string()) names.push_back(t.as_string());
    if (!names.empty()) tags[index_.files()[i].page_name] = std::move(names);
  }
  graph::SlugMap slugs(index_.slug_by_name().begin(), index_.slug_by_name().end());
  const std::string time = ctx::utc_now_string();
  const std::string now = json_quoted(time);
  std::uint64_t figures[2] = {0, 0};
  const std::string key = graph_index_key(index_.graph(), slugs, tags, vault_name_);
  constexpr std::string_view kFile = "graph-index.json";
  auto path = out_.path_of(kFile);
  std::optional<BuildCache::Spliced> record;
  if (path)
    if (auto id = fs::file_identity(*path))
      if (auto old = cache_.spliced(kFile, *id); old && old->key == key && old->length == now.size() &&
                                                 old->figures.size() == 2) {
        // Read straight into the text the step keeps, the time put over
        // the old one in place (the two are of one length).
        auto text = fs::read_file(*path);
        if (text && text->size() == id->size && old->offset <= text->size() &&
            old->length <= text->size() - old->offset && (*text)[old->offset] == '"') {
          graph_text_ = std::move(*text);
          graph_text_.replace(old->offset, old->length, now);
          graph_was_ = *id;
          graph_same_ = {{.at = 0, .was = 0, .length = old->offset},
                         {.at = old->offset + old->length,
                          .was = old->offset + old->length,
                          .length = graph_text_.size() - old->offset - old->length}};
          record = std::move(*old);
          figures[0] = record->figures[0];
          figures[1] = record->figures[1];
        }
      }
  if (!record) {
    // Written straight to text: the document's tree would cost more than
    // everything else this step does. With the nodes' positions, so that
    // the browser draws at once.
    const graph::ExportOptions placed{.positions = true, .lay_out = [this](std::size_t nodes, auto edges) {
                                        return kept_layout(positions_file_, nodes, edges);
                                      }};
    graph::ExportText doc = graph::export_graph_text(index_.graph(), slugs, tags, vault_name_, time, placed);
    if (doc.text.empty()) return fail("serializing graph-index.json");
    figures[0] = doc.pages;
    figures[1] = doc.edges;
    graph_text_ = std::move(doc.text);
    const std::string field = "\"generated_at\":" + now;
    if (const std::size_t at = graph_text_.find(field); at != std::string::npos)
      record = BuildCache::Spliced{.key = key,
                                   .offset = at + field.size() - now.size(),
                                   .length = now.size(),
                                   .figures = {doc.pages, doc.edges}};
  }
  if (Status s = out_.write(kFile, graph_text_); !s)
    return fail(std::move(s.error()).context("writing graph-index.json"));
  if (path)
    if (auto id = fs::file_identity(*path)) {
      graph_file_ = *id;
      if (record) cache_.record_spliced(std::string(kFile), *id, *record);
    }
  verbose("[skav] graph-export: pages={} edges={} duration_ms={} bytes={}", figures[0], figures[1], ms_since(start),
          graph_text_.size());
  return {};
}

// What the link table is made of: each file's name and path in order,
// each of its links' text and target page, in order, and the attachments.
std::string Driver::links_key() const {
  KeyHasher h;
  h.add("links-3").add(program_identity());
  for (const types::ParsedFile& f : index_.files()) {
    h.add(f.page_name).add(f.path).add(f.links.size());
    for (const types::WikiLink& l : f.links) h.add(l.raw_target).add(l.target_page);
  }
  // Links that name no page may name one of these.
  h.add(index_.attachments().size());
  for (const std::string& a : index_.attachments()) h.add(a);
  return h.hex();
}

// Everything every page's outputs depend on besides the page's own
// record: the program, the theme, the site-wide template values, the
// texts, the static files' versions and where links lead.
std::string Driver::site_key(const eng::IndexTexts& texts) const {
  if (context_digest_.empty()) return {};
  KeyHasher h;
  h.add("site-2").add(program_identity()).add(opt_.theme).add(vault_name_).add(context_digest_);
  h.add(texts.bm25).add(texts.history).add(texts.graph);
  h.add(cards_->links_digest());
  h.add(git_ ? "git" : "no git");
  std::vector<std::pair<std::string_view, std::string_view>> versions(versions_.begin(), versions_.end());
  std::sort(versions.begin(), versions.end());
  for (const auto& [rel, v] : versions) h.add(rel).add(v);
  if (opt_.theme != "default") add_tree(h, opt_.vault_root + "/.skav/themes/" + opt_.theme, "", 0);
  return h.hex();
}

// The page's part: its file, its context (all but the body and the
// transclusion cards, which follow from its text, the links and the texts
// it links to), its commits and its card.
// Every field of the page's context, which the template sees through
// ctx::to_value alone (the program's identity, in the site key, stands for
// that): fed to the key as they are, since the context's JSON cost more
// than everything else a kept page needs. The context holds no text yet:
// the text's digest stands for it.
std::string Driver::page_key(std::size_t i, const ctx::PageContext& page, std::string_view commits) const {
  if (site_key_.empty()) return {};
  const types::ParsedFile& f = index_.files()[i];
  const PageInput& in = pages_[i];
  if (in.frontmatter_json.empty()) return {};
  std::string history = "null";
  if (!page.history.is_null()) {
    history = compact_json(page.history);
    if (history.empty()) return {};
  }
  KeyHasher h;
  h.add(site_key_).add(f.path).add(f.page_name).add(index_.file_slugs()[i]).add(commits);
  h.add("context").add(page.title).add(page.slug).add(page.content_html).add(page.content_raw);
  h.add(in.frontmatter_json).add(page.description).add(page.transclusion_cards).add(page.is_new ? "new" : "old");
  h.add_optional(page.raw_escaped).add(history);
  h.add(page.backlinks.size());
  for (const ctx::BacklinkEntry& b : page.backlinks) h.add(b.title).add(b.slug).add(b.line).add(b.count).add_optional(b.since);
  h.add(page.outlinks.size());
  for (const ctx::ColoredPageLink& o : page.outlinks) h.add(o.title).add(o.slug).add(o.is_dead ? "dead" : "page").add(o.color);
  h.add(page.breadcrumbs.size());
  for (const ctx::Breadcrumb& b : page.breadcrumbs) h.add(b.title).add(b.slug);
  h.add("text").add(pages_[i].digest);
  h.add(cards_->transclusion_inputs(
      f.page_name,
      [this](std::size_t file) {
        return file < pages_.size() ? std::string_view(pages_[file].digest) : std::string_view("unread");
      },
      i));
  h.add(card_keys_[i]).add(page.history_page ? "history-page" : "no-history-page").add_optional(page.card_slug);
  return h.hex();
}

// A file of the site's own (the home page, help, sitemap, llms.txt) is
// made from the site key's inputs alone, a folder page from those and its
// folder's context: kept when the last build made it from the same key
// and it stands as that build left it. Such entries sit beside the pages'
// under a name no slug has (slugs are UTF-8).
Status Driver::write_kept(std::string_view rel, const std::string& key, const std::function<Status()>& make) {
  const std::string entry = "\xff" + std::string(rel);
  if (!key.empty() && cache_.page_fresh(entry, key)) {
    out_.note_unchanged(1);
    cache_.keep_page(entry);
    return {};
  }
  if (Status s = make(); !s) return s;
  if (!key.empty()) cache_.record_page(entry, key, {std::string(rel)});
  return {};
}

// The home page lists the first pages of the site, and each listing page
// under _pages/ the next ones, so that no page of the site grows with the
// vault and every page is a few steps from home.
Status Driver::write_listings(const eng::IndexTexts& texts) {
  const json::Value* all = site_value().value().find("pages");
  static const json::Value::Array kNone;
  const json::Value::Array& pages = all && all->is_array() ? all->as_array() : kNone;
  const std::size_t count = eng::listing_count(pages);
  std::vector<std::optional<Error>> errors(count);
  parallel_for(count, threads(), [&](std::size_t k) { errors[k] = write_listing(texts, pages, k + 1); });
  for (auto& e : errors)
    if (e) return fail(std::move(*e));
  return {};
}

std::optional<Error> Driver::write_listing(const eng::IndexTexts& texts, const json::Value::Array& pages,
                                           std::size_t number) {
  const std::string slug = number == 1 ? std::string() : fmt::format("_pages/{}", number);
  auto html = eng::render_listing(renderer_, site_value(), "build", texts, *eng::listing_page(pages, number), slug);
  if (!html) return render_error("index", html.error());
  if (Status s = write_html(number == 1 ? std::string("index.html") : slug + "/index.html", std::move(*html), true); !s)
    return std::move(s.error());
  return std::nullopt;
}

// Every field of a folder's context, which its page shows through
// ctx::to_value alone.
std::string folder_key(std::string_view site_key, const ctx::FolderContext& f) {
  if (site_key.empty()) return {};
  KeyHasher h;
  h.add("folder-1").add(site_key).add(f.name).add(f.slug).add(f.total_pages);
  h.add(f.breadcrumbs.size());
  for (const ctx::Breadcrumb& b : f.breadcrumbs) h.add(b.title).add(b.slug);
  h.add(f.subfolders.size());
  for (const ctx::SubfolderEntry& e : f.subfolders) h.add(e.name).add(e.slug).add(e.page_count);
  add_page_links(h, f.pages);
  return h.hex();
}

Status Driver::write_page(std::size_t i, const eng::IndexTexts& texts) {
  const types::ParsedFile& f = index_.files()[i];
  const std::string& slug = index_.file_slugs()[i];
  const PageInput& in = pages_[i];
  const std::string root = page_root_path(slug);

  // The body is rendered, and the text read, only when the page is made
  // again.
  ctx::PageContext page = ctx::build_page_context(index_, {.title = f.page_name,
                                                           .slug = slug,
                                                           .content_html = {},
                                                           .content_raw = {},
                                                           .describe = {},
                                                           .frontmatter = &in.frontmatter,
                                                           .description = &in.description});
  linked_from_.narrow(i, page.backlinks);
  linked_from_.narrow_outlinks(i, page.outlinks);

  const auto history_start = Clock::now();
  std::size_t changes = 0;
  if (auto evo = history_.page_evolution(f.page_name)) {
    changes = evo->recent_changes.size();
    verbose("[skav] history-context: page {} trend={} points created={} duration_ms={}",
            json_quoted(f.page_name), evo->link_trend.size(), evo->created_at, ms_since(history_start));
    auto v = json::to_value(*evo);
    page.history = v ? std::move(*v) : json::Value(nullptr);
  }
  if (!page.backlinks.empty()) {
    std::vector<std::string> titles;
    for (const auto& b : page.backlinks) titles.push_back(b.title);
    const auto seen = history_.link_first_seen(f.page_name, titles);
    if (!seen.empty())
      for (auto& b : page.backlinks) {
        auto it = seen.find(text::to_lower(b.title));
        b.since = it == seen.end() ? std::nullopt : std::optional(it->second);
      }
  }

  const json::Value* last = page.history.is_object() ? page.history.find("last_changed") : nullptr;
  const bool has_history = last && last->is_string() && !last->as_string().empty();
  const auto history_page_start = Clock::now();
  std::string commits = "[]";
  if (has_history) {
    if (const history::git_commit::FileHistories* all = git_histories()) {
      auto list = json::to_compact(all->of(f.path, history::git_commit::kFileHistoryLimit));
      if (list) commits = std::move(*list);
    }
  }
  // The history page only where it shows more than the page's first
  // sighting: a change since, or a commit of its file.
  page.history_page = has_history && (changes > 1 || commits != "[]");
  if (const std::size_t home = card_home_[i]; home != i) page.card_slug = index_.file_slugs()[home];

  const std::string key = page_key(i, page, commits);
  std::vector<std::string> files;
  if (!key.empty() && cache_.page_fresh(slug, key, &files)) {
    // The card is not counted among the unchanged files, as when its key
    // alone spares drawing it.
    const bool card = std::find(files.begin(), files.end(), slug + "/og.png") != files.end();
    out_.note_unchanged(files.size() - (card ? 1 : 0));
    // Its own card stands as this key had it drawn: the other pages of
    // that card need not look.
    if (card && card_home_[i] == i)
      std::call_once(card_once_[i], [&] { images_.fetch_add(1, std::memory_order_relaxed); });
    kept_pages_[i] = 1;
    reused_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }

  const Result<std::string>& text = source(i);
  if (!text) return fail(text.error());
  page.content_raw = *text;
  page.transclusion_cards = cards_->transclusion_cards(f.page_name, root, i);
  if (is_fountain(f.path)) {
    page.content_html = "<script type=\"text/fountain\" id=\"fountain-source\">" +
                        html::html_escape(render::strip_frontmatter(*text)) +
                        "</script>\n<div id=\"fountain-render\"></div>";
  } else {
    std::vector<std::string> linked;
    // The page's own anchors are those the pages linking to its places ask for.
    const render::LinkTarget self{f.page_name, slug};
    page.content_html =
        render::render_page_html(*text, cards_->links(), root, "index.html", folder_of(f.path), &linked, &self);
    page_files_[i] = std::move(linked);
  }

  auto html = eng::render_page(renderer_, site_value(), page, "build", texts);
  if (!html) return fail(render_error(slug, html.error()));
  const bool carries_card = names_social_image(*html);
  if (Status s = write_html(slug + "/index.html", std::move(*html), true); !s) return s;
  files.push_back(slug + "/index.html");
  const std::string copy = slug + "/index." + source_extension(f.path);
  if (Status s = out_.write(copy, *text); !s) return s;
  files.push_back(copy);

  if (page.history_page) {
    const std::vector<ctx::Breadcrumb> crumbs = ctx::breadcrumbs(slug, index_);
    auto hist = eng::render_page_history(renderer_, site_value(),
                                         {.page_title = f.page_name,
                                          .page_slug = slug,
                                          .breadcrumbs = crumbs,
                                          .history_json = commits,
                                          .page_history = page.history,
                                          .has_draft = false},
                                         "build");
    if (!hist) return fail(render_error(slug, hist.error()));
    const std::size_t bytes = hist->size();
    if (Status s = write_html(slug + "/_history.html", std::move(*hist), true); !s) return s;
    files.push_back(slug + "/_history.html");
    verbose("[skav] history-static: page {} slug={} bytes={} duration_ms={}", json_quoted(f.page_name),
            json_quoted(slug), bytes, ms_since(history_page_start));
  }

  // A theme whose page names no social image gets no card drawn for it.
  if (carries_card) {
    bool drew = false;
    if (Status card = write_card_of(i, &drew); card) {
      files.push_back(index_.file_slugs()[card_home_[i]] + "/og.png");
    } else if (card.error().kind() == ErrorKind::Refused) {
      if (drew) verbose("[skav] og: skipping {}: {}", index_.files()[card_home_[i]].page_name, card.error().message());
    } else {
      return fail(std::move(card.error()).context("writing page og.png"));
    }
  }
  if (!key.empty()) cache_.record_page(slug, key, files);
  return {};
}

// Pages of the same card (a name that several folders hold) share the
// image: it sits with the first of them in index order that is rendered.
void Driver::place_cards(const std::vector<std::size_t>& rendered) {
  const std::size_t n = index_.files().size();
  card_keys_.assign(n, {});
  card_home_.resize(n);
  parallel_for(n, threads(), [&](std::size_t i) {
    card_keys_[i] = cards_->card_key(index_.files()[i].page_name, vault_name_);
    card_home_[i] = i;
  });
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(rendered.size());
  for (std::size_t i : rendered) card_home_[i] = first.try_emplace(card_keys_[i], i).first->second;
  card_once_ = std::make_unique<std::once_flag[]>(n);
  card_drawn_.assign(n, Status{});
}

// The card of file `i`, drawn (or found standing) once for every page of
// it; `drew` tells the one call that drew it.
Status Driver::write_card_of(std::size_t i, bool* drew) {
  const std::size_t home = card_home_[i];
  std::call_once(card_once_[home], [&] {
    card_drawn_[home] = cards_->write_social_card(out_, index_.file_slugs()[home] + "/og.png",
                                                  index_.files()[home].page_name, vault_name_);
    *drew = true;
    if (card_drawn_[home]) images_.fetch_add(1, std::memory_order_relaxed);
  });
  return card_drawn_[home];
}

// The folders given an index page, and the warnings of those a page
// takes the place of.
Driver::Folders Driver::site_folders() const {
  Folders out;
  for (std::string& folder : folder_paths(index_.file_slugs())) {
    if (page_slugs_.count(folder) != 0) {
      out.warnings.push_back(fmt::format("warning: the page /{}/ takes the place of the folder index of the same path",
                                         text::for_terminal(folder)));
      continue;
    }
    out.paths.push_back(std::move(folder));
  }
  return out;
}

// The pages, and beside them the folders' pages (first: they are the
// larger), on the same threads; a folder's error is left in
// `folder_errors`.
Status Driver::write_pages(const eng::IndexTexts& texts, const std::vector<std::string>& folders,
                           std::vector<std::optional<Error>>& folder_errors) {
  const std::size_t n = index_.files().size();
  // Two files of one slug write the same folder: the later one in index
  // order wins, so only that one is rendered.
  std::unordered_map<std::string_view, std::size_t> last_of;
  for (std::size_t i = 0; i < n; ++i) last_of[index_.file_slugs()[i]] = i;
  std::vector<std::size_t> made;
  for (std::size_t i = 0; i < n; ++i)
    if (last_of[index_.file_slugs()[i]] == i) made.push_back(i);
  place_cards(made);
  std::vector<std::optional<Error>> errors(n);
  kept_pages_.assign(n, 0);
  page_files_.assign(n, std::nullopt);
  linked_from_ = eng::SharedNameBacklinks(index_, cards_->links());
  folder_errors.assign(folders.size(), std::nullopt);
  const std::size_t f = folders.size();
  progress::SharedCounter rendered(opt_.progress, "rendering pages", n);
  parallel_for(f + n, threads(), [&](std::size_t at) {
    if (home_failed_.load(std::memory_order_relaxed)) return;
    if (at < f) {
      if (Status s = write_folder(folders[at], texts); !s) folder_errors[at] = std::move(s.error());
      return;
    }
    const std::size_t i = at - f;
    rendered.tick();
    if (last_of[index_.file_slugs()[i]] != i) return;
    if (Status s = write_page(i, texts); !s) errors[i] = std::move(s.error());
  });
  rendered.finish();
  // Kept for the next build all at once: one lock, not one per page.
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (kept_pages_[i]) kept.push_back(index_.file_slugs()[i]);
  cache_.keep_pages(kept);
  for (std::size_t i = 0; i < n; ++i) {
    if (errors[i]) return fail(std::move(*errors[i]));
  }
  report_.pages = n;
  report_.pages_reused = reused_.load();
  return {};
}

Status Driver::write_folder(const std::string& folder, const eng::IndexTexts& texts) {
  const std::size_t slash = folder.rfind('/');
  std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
  const ctx::FolderContext context = ctx::build_folder_context(index_, folder, std::move(name));
  const std::string rel = folder + "/index.html";
  return write_kept(rel, folder_key(site_key_, context), [&]() -> Status {
    auto html = eng::render_folder(renderer_, site_value(), context, "build", texts);
    if (!html) return fail(render_error(folder, html.error()));
    return write_html(rel, std::move(*html), true);
  });
}

// Kept, as the site's own files are, while its entries and points are
// those it was made from.
Status Driver::write_vault_history(const ctx::SiteContext& context, const json::Value& entries) {
  const auto start = Clock::now();
  const std::vector<float> points = sparkline_points(context.history);
  std::string key;
  if (const std::string listed = compact_json(entries); !site_key_.empty() && !listed.empty()) {
    KeyHasher h;
    h.add("vault-history-1").add(site_key_).add(listed).add(points.size());
    for (float p : points) h.add(fmt::format("{}", p));
    key = h.hex();
  }
  bool unrendered = false;
  Status s = write_kept("_history.html", key, [&]() -> Status {
    auto html = eng::render_vault_history(renderer_, site_value(), entries, points, "build");
    if (!html) {
      line(fmt::format("[skav] history-static: vault render failed: {}", html.error().display()));
      unrendered = true;
      return fail("not rendered");  // nothing kept for the next build
    }
    return write_html("_history.html", std::move(*html));
  });
  if (unrendered) return {};
  if (!s) return s;
  verbose("[skav] history-static: vault entries={} duration_ms={}", entries.as_array().size(), ms_since(start));
  return {};
}

// Kept while the tags it lists are as they were.
Status Driver::write_tag_cloud() {
  const ctx::TagIndex tags = ctx::build_tag_index(index_, opt_.vault_root, nullptr,
                                                  [this](std::size_t i) { return &pages_[i].frontmatter; });
  std::string key;
  if (const std::string listed = compact_json(ctx::to_value(tags)); !site_key_.empty() && !listed.empty())
    key = KeyHasher().add("tag-cloud-1").add(site_key_).add(listed).hex();
  Status s = write_kept("tag-cloud/index.html", key, [&]() -> Status {
    auto html = eng::render_tag_cloud(renderer_, site_value(), tags, "build");
    if (!html) return fail(render_error("tag-cloud", html.error()));
    return write_html("tag-cloud/index.html", std::move(*html));
  });
  if (!s) return s;
  verbose("[skav] tag-cloud: tags={} tagged_pages={}", tags.total_tags, tags.total_tagged_pages);
  return {};
}

// The graph page holds the graph's text only where the theme inlines it;
// otherwise it follows from the site key's inputs alone.
Status Driver::write_graph_page() {
  const std::string key =
      site_key_.empty() ? std::string()
                        : KeyHasher().add("graph-page-1").add(site_key_).add(renderer_.graph_inline() ? graph_text_ : "").hex();
  return write_kept("_graph.html", key, [&]() -> Status {
    auto graph_page = eng::render_vault_graph(renderer_, site_value(), "build", graph_text_);
    if (!graph_page) return fail(render_error("_graph", graph_page.error()));
    return write_html("_graph.html", std::move(*graph_page), true);
  });
}

// Whether a vault path is one the build makes itself, whether or not this
// build wrote it (an unchanged file is not among the written ones).
bool site_owns_path(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name == "index.html" || name == "_history.html" || name == "og.png" || name.ends_with(".br")) return true;
  if (rel.starts_with("_static/") || is_search_file(rel) || listing_number(rel) || rel.starts_with(".skav"))
    return true;
  if (slash != std::string_view::npos) return false;
  for (std::string_view own : {"pages.json", "search-index.json", "graph-index.json", "history-index.json",
                               "sitemap.xml", "llms.txt", "_headers", "robots.txt"})
    if (rel == own) return true;
  return false;
}

// The vault's files that pages link or embed, at their vault paths. A
// file is read through the vault's confinement (a link out of the vault
// is not followed), and never takes the place of a file the build made.
Status Driver::copy_attachments() {
  const render::PageLinks& links = cards_->links();
  std::vector<std::vector<std::string>> per_page(index_.files().size());
  parallel_batches(per_page.size(), 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (is_fountain(index_.files()[i].path)) continue;
      if (i < page_files_.size() && page_files_[i]) {
        per_page[i] = std::move(*page_files_[i]);
        continue;
      }
      const Result<std::string>& text = source(i);
      if (text) per_page[i] = render::linked_files(*text, links, folder_of(index_.files()[i].path));
    }
  });
  StringSet wanted;
  // Each page's attachments as its links reach them: a bare name several
  // folders hold leads to the copy nearest the page.
  for (const types::ParsedFile& f : index_.files())
    for (const types::WikiLink& l : f.links)
      if (const render::LinkTarget* t = links.find(l.raw_target, folder_of(f.path)); t && t->is_file())
        wanted.insert(t->slug);
  for (auto& files : per_page)
    for (std::string& f : files) wanted.insert(std::move(f));
  std::vector<std::string> sorted(wanted.begin(), wanted.end());
  std::sort(sorted.begin(), sorted.end());
  const std::vector<std::string> made = out_.written_paths();
  const StringSet taken(made.begin(), made.end());
  std::size_t copied = 0;
  for (const std::string& rel : sorted) {
    if (taken.count(rel) != 0 || page_slugs_.count(rel) != 0 || site_owns_path(rel) || !is_safe_output_path(rel)) {
      verbose("[skav] attachment: skipping {}: the site has a file of that path", fs::escaped_path(rel));
      continue;
    }
    auto bytes = vault_dir_.read(rel);
    if (!bytes) {
      verbose("[skav] attachment: skipping {}: {}", fs::escaped_path(rel), bytes.error().message());
      continue;
    }
    if (Status s = out_.write(rel, *bytes); !s) return fail(std::move(s.error()).context("copying attachments"));
    ++copied;
  }
  report_.attachments = copied;
  verbose("[skav] attachments: copied={}", copied);
  return {};
}

Status Driver::write_robots() {
  auto path = out_.path_of("robots.txt");
  if (!path) return fail(std::move(path.error()));
  std::optional<std::string> existing;
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode))
    if (auto text = fs::read_file(*path)) existing = std::move(*text);
  return out_.write("robots.txt", build_robots_txt(existing));
}

// The site's context and all that follows from it and the vault alone,
// not from the pages' texts nor the last build: the static files and their
// versions, the history, the digests of the context and the history index.
Status Driver::prepare_site(const std::string& site_url) {
  // The vault's history is read while the site's context is made: neither
  // needs the other.
  const auto history_start = Clock::now();
  std::uint64_t history_ms = 0;
  Result<std::vector<StaticFile>> statics = std::vector<StaticFile>{};
  run_together(
      [&] {
        context_ = std::make_unique<ctx::SiteContext>(ctx::build_site_context(index_, vault_name_));
        statics = collect_static_files(opt_.vault_root, opt_.theme);
      },
      [&] {
        history_ = BuildHistory::load(opt_.vault_root);
        history_ms = ms_since(history_start);
      });
  ctx::SiteContext& context = *context_;
  context.site_url = site_url;

  // Static files first: every page's URLs of them carry their digests.
  if (!statics) return fail(std::move(statics.error()));
  static_files_ = std::move(*statics);
  static_files_.push_back({std::string(ctx::kSidebarTreeFile.substr(8)), ctx::sidebar_tree_script(context.sidebar_tree)});
  versions_ = asset_versions(static_files_);

  if (const auto& trend = history_.trend()) {
    verbose("[skav] history-context: vault trend={} points recent={} changes duration_ms={}", trend->trend.size(),
            trend->recent_changes.size(), history_ms);
    auto v = json::to_value(*trend);
    context.history = v ? std::move(*v) : json::Value(nullptr);
  }
  if (may_hold_repository(opt_.vault_root))
    if (auto repo = history::GitRepository::open(opt_.vault_root)) {
      git_.emplace(std::move(*repo));
      start_git_walk();
    }
  context_digest_ = site_context_digest(context);
  {
    KeyHasher h;
    h.add("pages-json-1").add(program_identity());
    add_page_links(h, context.pages);
    pages_digest_ = h.hex();
  }
  {
    const auto start = Clock::now();
    std::vector<std::string> names;
    for (const auto& f : index_.files()) names.push_back(f.page_name);
    if (auto doc = history_.index_document(names)) {
      history_text_ = std::move(*doc);
      // Written plainly: this runs while the build cache loads, so its
      // copy is left to the pass rather than noted in a cache not there yet.
      if (Status s = out_.write("history-index.json", history_text_); !s)
        line(fmt::format("warning: could not write history-index.json: {}", s.error().message()));
      verbose("[skav] history-export: wrote history-index.json ({} KB, {} pages) duration_ms={}",
              history_text_.size() / 1024, names.size(), ms_since(start));
    }
  }
  return {};
}

// Threads of the work beside the pages; joined when it goes.
struct Beside {
  std::vector<std::thread> threads;
  void join() {
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
  ~Beside() { join(); }
};

void start_beside(Beside& side, const std::function<void()>& work) {
  try {
    side.threads.emplace_back(work);
  } catch (...) {
    work();  // no thread to be had: here, then
  }
}

// What the steps beside write, declared before their threads: a step that
// fails joins them as it returns, and they outlive the threads.
struct Driver::Side {
  Status site_status, search_status, graph_status, home_status, graph_page_status, vault_card;
  BrotliCounts early_search, early_graph;
  json::Value recent_changes;  // of the vault history page
  std::shared_ptr<PassListing> listing;
  std::promise<void> site_prepared;
  std::future<void> site_ready = site_prepared.get_future();
  Beside beside, graph_beside, cards_beside, site_beside, home_beside, graph_page_beside, listing_beside, save_beside,
      recent_beside;
};

// The caches name every output path and source hash and the files' stat
// data: kept with the vault's state, never published with the site. Those
// an older build left in the output folder go. Without a state folder the
// caches are not kept, which costs the next build only its time.
void Driver::keep_caches_in_state_folder() {
  const std::string state = types::state_dir(opt_.vault_root);
  if (Status s = types::create_state_dirs(opt_.vault_root, state); !s)
    verbose("[skav] build cache not kept: {}", s.error().message());
  cache_file_ = fs::join_path(state, kBuildCacheFile);
  positions_file_ = fs::join_path(state, kGraphPositionsFile);
  BuildCache::remove_old(out_);
  remove_old_positions(out_);
}

Result<BuildReport> Driver::run() {
  report_.out_dir = opt_.out_dir;
  std::string site_url = opt_.site_url.value_or("");
  while (!site_url.empty() && site_url.back() == '/') site_url.pop_back();
  if (Status s = out_.write(std::string(scanner::kSiteOutputMarker), kMarkerText); !s) return fail(std::move(s.error()));
  keep_caches_in_state_folder();
  vault_name_ = vault_name_of(opt_.vault_root);
  for (const std::string& slug : index_.file_slugs()) page_slugs_.insert(slug);
  Side side;
  start_side_work(side, site_url);
  Status read = read_pages();
  if (!read) {
    side.cards_beside.join();
    side.site_beside.join();
    return fail(std::move(read.error()));
  }
  // The graph index too; the graph page, which holds it, waits for it.
  start_beside(side.graph_beside, [this, &side] {
    side.graph_status = write_graph_index();
    if (side.graph_status && opt_.brotli) {
      const WrittenBytes written{
          .bytes = graph_text_, .file = graph_file_.value_or(fs::FileIdentity{}), .was = graph_was_, .same = graph_same_};
      side.early_graph = brotli_early(out_, "graph-index.json", cache_, graph_file_ ? &written : nullptr);
    }
  });

  side.cards_beside.join();
  side.site_ready.wait();
  if (!side.site_status) return fail(std::move(side.site_status.error()));
  // The vault history page's list reads the older indexes of the history:
  // read beside the pages rather than after them.
  start_beside(side.recent_beside, [this, &side] { side.recent_changes = history_.recent_changes(50); });
  const ctx::SiteContext& context = *context_;
  const eng::IndexTexts texts{.bm25 = "", .history = history_text_, .graph = ""};
  if (Status s = write_front_and_pages(side, texts); !s) return fail(std::move(s.error()));
  if (Status s = write_site_files(side, context); !s) return fail(std::move(s.error()));
  return finish(side);
}

// The site's context, the pass listing, the cards and the search index,
// each on a thread beside the reading of the pages; the build cache is
// read meanwhile.
void Driver::start_side_work(Side& side, const std::string& site_url) {
  // The site's context needs neither the pages' texts nor the last build:
  // it is made while they are read.
  // Its template value follows at once, on that thread: the first render
  // waits for it, the rest of the steps before the pages do not.
  start_beside(side.site_beside, [this, &site_url, &side] {
    side.site_status = prepare_site(site_url);
    side.site_prepared.set_value();
    if (side.site_status) site_value();
  });
  cache_ = BuildCache::load(out_, cache_file_);
  pages_ = std::vector<PageInput>(index_.files().size());
  // The Brotli pass's look at what the folder holds is taken now, on spare
  // cores; the pass adds the files written after it.
  start_beside(side.listing_beside, [this, &side] { side.listing = list_for_pass(out_); });
  // The cards need the index alone (page texts only once pages render),
  // and making them is mostly one thread's work: beside the reading. The
  // vault's card is drawn there too, which sets up what every card draws
  // with off the path to the pages; its outcome is taken in its turn.
  start_beside(side.cards_beside, [this, &side] {
    cards_ = extras::Cards::load(index_, opt_.vault_root, text_of(), [this] {
      const std::string key = links_key();
      std::optional<LinkTable> table = cache_.links(key);
      if (!table) table = link_table(index_);
      cache_.record_links(key, *table);
      return std::move(*table);
    });
    side.vault_card = cards_->write_social_card(out_, "og.png", vault_name_, "a knowledge vault");
  });
  // The search index, and the Brotli copies of the large indexes, are made
  // beside the steps that follow; the build waits for them before the
  // public overlay, which may replace them. The search index needs of the
  // pages only what their texts' digests are: taken now, from the cache,
  // before the reading of the pages moves its facts over.
  stamp_pages();
  start_beside(side.beside, [this, &side] {
    side.search_status = write_search_index();
    if (side.search_status && opt_.brotli)
      side.early_search =
          brotli_early(out_, "search-index.json", cache_, search_written_ ? &*search_written_ : nullptr);
  });
}

// pages.json, the home page and the graph page beside the pages, the
// vault's image, the help page, every page and the folder indexes.
Status Driver::write_front_and_pages(Side& side, const eng::IndexTexts& texts) {
  const ctx::SiteContext& context = *context_;
  site_key_ = site_key(texts);
  if (Status s = write_kept("pages.json", pages_digest_,
                            [&] { return out_.write("pages.json", eng::pages_json(context)); });
      !s)
    return fail(std::move(s.error()).context("writing pages.json"));
  // The home page, as large as the site, is made beside the pages, its
  // copy with it; once it fails no further page is begun, and its error
  // comes first.
  start_beside(side.home_beside, [this, texts, &side] {
    side.home_status = write_site_file("index.html", [&]() -> Status { return write_listings(texts); });
    if (!side.home_status) home_failed_.store(true);
  });
  // The graph page too, once the graph index is written.
  start_beside(side.graph_page_beside, [this, &side] {
    side.graph_beside.join();
    if (side.graph_status) side.graph_page_status = write_graph_page();
  });

  const auto images_start = Clock::now();
  if (side.vault_card) {
    images_.fetch_add(1);
  } else if (side.vault_card.error().kind() == ErrorKind::Refused) {
    verbose("[skav] og: skipping vault image: {}", side.vault_card.error().message());
  } else {
    side.home_beside.join();
    if (!side.home_status) return fail(std::move(side.home_status.error()));
    return fail(std::move(side.vault_card.error()).context("writing vault og.png"));
  }

  if (page_slugs_.count("help") != 0) {
    line("warning: the page /help/ takes the place of the generated help page");
  } else {
    if (Status s = write_site_file("help/index.html", [&]() -> Status {
          auto help = eng::render_help(renderer_, site_value(), "build");
          if (!help) return fail(render_error("help", help.error()));
          return write_html("help/index.html", std::move(*help));
        });
        !s) {
      side.home_beside.join();
      if (!side.home_status) return fail(std::move(side.home_status.error()));
      return fail(std::move(s.error()));
    }
  }

  const Folders folders = site_folders();
  std::vector<std::optional<Error>> folder_errors;
  Status pages = write_pages(texts, folders.paths, folder_errors);
  side.home_beside.join();
  if (!side.home_status) return fail(std::move(side.home_status.error()));
  if (!pages) return fail(std::move(pages.error()));
  verbose("[skav] og: wrote {} images in {} ms", images_.load(), ms_since(images_start));
  verbose("[skav] pages: rendered={} reused={}", report_.pages - report_.pages_reused, report_.pages_reused);
  for (const std::string& warning : folders.warnings) line(warning);
  for (auto& e : folder_errors)
    if (e) return fail(std::move(*e));
  report_.folder_indexes = folders.paths.size();

  side.graph_page_beside.join();
  if (!side.graph_status) return fail(std::move(side.graph_status.error()));
  if (!side.graph_page_status) return fail(std::move(side.graph_page_status.error()));
  return {};
}

// The site-wide files: sitemap, llms.txt, _headers, the theme's static
// files, the search index once done, the public overlay, robots.txt, the
// vault history and the tag cloud.
Status Driver::write_site_files(Side& side, const ctx::SiteContext& context) {
  if (Status s = write_site_file("sitemap.xml", [&] { return out_.write("sitemap.xml", eng::render_sitemap(context)); }); !s)
    return fail(std::move(s.error()).context("writing sitemap.xml"));
  if (Status s = write_site_file("llms.txt", [&] { return out_.write("llms.txt", eng::render_llms_txt(context, "build")); });
      !s)
    return fail(std::move(s.error()).context("writing llms.txt"));
  {
    auto path = out_.path_of("_headers");
    if (!path) return fail(std::move(path.error()));
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0)
      if (Status s = out_.write("_headers", kHeaders); !s) return fail(std::move(s.error()));
  }

  for (const StaticFile& f : static_files_)
    if (Status s = out_.write("_static/" + f.rel, f.bytes); !s) return fail(std::move(s.error()));
  report_.static_copied = true;
  if (Status s = copy_attachments(); !s) return fail(std::move(s.error()));

  side.beside.join();
  if (!side.search_status) return fail(std::move(side.search_status.error()));

  if (opt_.public_dir) {
    struct stat st {};
    if (::stat(opt_.public_dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto copied = copy_tree(*opt_.public_dir, out_);
      if (!copied) return fail(std::move(copied.error()));
      verbose("[skav] public overlay: copied {} → {}", fs::escaped_path(*opt_.public_dir),
              fs::escaped_path(opt_.out_dir));
      report_.public_copied = true;
    } else {
      line(fmt::format("warning: --public directory does not exist: {}", fs::escaped_path(*opt_.public_dir)));
    }
  }
  if (Status s = write_robots(); !s) return fail(std::move(s.error()));
  side.recent_beside.join();
  if (Status s = write_vault_history(context, side.recent_changes); !s) return fail(std::move(s.error()));
  if (page_slugs_.count("tag-cloud") == 0)
    if (Status s = write_tag_cloud(); !s) return fail(std::move(s.error()));
  return {};
}

// The report and its summary line, the Brotli pass and the build cache.
Result<BuildReport> Driver::finish(Side& side) {
  std::optional<std::uint64_t> graph_size;
  if (auto path = out_.path_of("graph-index.json")) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) graph_size = static_cast<std::uint64_t>(st.st_size);
  }
  if (auto warning = graph_index_budget_warning(graph_size, report_.pages)) line("warning: " + *warning);

  report_.images = images_.load();
  report_.files = out_.counts();
  line(summary_line(report_));

  side.listing_beside.join();
  // The part of the cache that the pass leaves as it is, made beside it.
  start_beside(side.save_beside, [this] { cache_.prepare_save(); });
  auto brotli = brotli_pass(out_, opt_.brotli, opt_.verbose, [this](std::string_view l) { line(l); }, &cache_,
                            side.listing.get());
  side.save_beside.join();
  if (!brotli) return fail(std::move(brotli.error()));
  // Without the cache the next build only takes longer.
  if (Status s = cache_.save(cache_file_); !s) verbose("[skav] build cache not saved: {}", s.error().message());
  report_.brotli = *brotli;
  // The pass found the early copies made; their pieces count here.
  for (const BrotliCounts* early : {&side.early_search, &side.early_graph}) {
    report_.brotli.pieces_made += early->pieces_made;
    report_.brotli.pieces_reused += early->pieces_reused;
  }
  verbose("[skav] files: written={} unchanged={} bytes={}", report_.files.files_written,
          report_.files.files_unchanged, report_.files.bytes_written);
  if (opt_.brotli) {
    if (opt_.verbose) {
      line(fmt::format("[skav] brotli: {} files precompressed, {} → {} bytes", brotli->files, brotli->bytes_before,
                       brotli->bytes_after));
      if (report_.brotli.pieces_made + report_.brotli.pieces_reused > 0)
        line(fmt::format("[skav] brotli: large files in pieces: made={} reused={}", report_.brotli.pieces_made,
                         report_.brotli.pieces_reused));
    } else if (brotli->files > 0) {
      line(fmt::format("  brotli: {} files precompressed", brotli->files));
    }
  }
  return report_;
}

}  // namespace

Status check_build_inputs(const engine::VaultIndex& index, const BuildOptions& options) {
  if (Status s = check_output_location(options.vault_root, options.out_dir, options.public_dir, index.files()); !s)
    return s;
  if (options.public_dir)
    if (Status s = check_public_names(*options.public_dir); !s) return s;
  return check_page_slugs(index);
}

Result<BuildReport> build(const engine::VaultIndex& index, const BuildOptions& options) {
  if (Status s = check_build_inputs(index, options); !s) return fail(std::move(s.error()));
  auto out = OutputDir::open(options.out_dir);
  if (!out)
    return fail(std::move(out.error()).context(fmt::format("Cannot create output directory: {}",
                                                           fs::escaped_path(options.out_dir))));
  auto driver = std::make_shared<Driver>(index, options, std::move(*out));
  auto report = driver->run();
  if (report) report->held = std::move(driver);
  return report;
}

BuildSummary summary_of(const BuildReport& report) {
  return {.pages = report.pages, .folder_indexes = report.folder_indexes, .out_dir = report.out_dir};
}

std::string summary_line(const BuildReport& r) {
  std::string_view suffix;
  if (r.static_copied && r.public_copied) suffix = " (static assets + public overlay copied)";
  else if (r.static_copied) suffix = " (static assets copied)";
  else if (r.public_copied) suffix = " (public overlay copied)";
  return fmt::format("skav build  →  {} pages + {} folder indexes written to {}/{}", r.pages, r.folder_indexes,
                     fs::escaped_path(r.out_dir), suffix);
}

}  // namespace skav::site
