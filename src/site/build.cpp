#include "site/build_driver.hpp"

namespace skav::site::build_steps {

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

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

bool is_fountain(std::string_view path) { return path.size() > 9 && path.substr(path.size() - 9) == ".fountain"; }

// Whether a rendered page shows a social card: its head names a preview
// image, as the default layout does and the docs, minimal and fountain
// layouts do not.
bool names_social_image(std::string_view html) {
  const std::string_view head = html.substr(0, html.find("</head>"));
  return head.find("og:image") != std::string_view::npos || head.find("twitter:image") != std::string_view::npos;
}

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

Result<std::string> Driver::source(std::size_t file) const {
  const std::string& path = index_.files()[file].path;
  auto text = vault_dir_.read_text(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("Cannot read {}", fs::escaped_path(path))));
  return text;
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
    const Result<std::string> text = source(i);
    if (!text) {
      errors[i] = text.error();
      return;
    }
    bool malformed = false;
    if (auto block = scanner::find_frontmatter(*text)) {
      std::string problem;
      const std::string_view yaml =
          std::string_view(*text).substr(block->yaml_start, block->yaml_end - block->yaml_start);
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
    in.digest = text_digest(*text);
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
  static_files_.push_back(
      {std::string(ctx::kSidebarTreeFile.substr(8)), ctx::sidebar_tree_script(context.sidebar_tree)});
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
  if (Status s = out_.write(std::string(scanner::kSiteOutputMarker), kMarkerText); !s)
    return fail(std::move(s.error()));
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
      const WrittenBytes written{.bytes = graph_text_,
                                 .file = graph_file_.value_or(fs::FileIdentity{}),
                                 .was = graph_was_,
                                 .same = graph_same_};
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
    // The cards read the texts they show themselves, as the pages do.
    cards_ = extras::Cards::load(index_, opt_.vault_root, {}, [this] {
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
    // The index's text, read for its copy, is let go before the pages
    // are done rather than held to the end of the build.
    search_written_.reset();
    search_bytes_ = types::FileBytes();
  });
}

// pages.json, the home page and the graph page beside the pages, the
// vault's image, the help page, every page and the folder indexes.
Status Driver::write_front_and_pages(Side& side, const eng::IndexTexts& texts) {
  const ctx::SiteContext& context = *context_;
  site_key_ = site_key(texts);
  if (Status s =
          write_kept("pages.json", pages_digest_, [&] { return out_.write("pages.json", eng::pages_json(context)); });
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
    // Its text is in the file, its copy and the page now; at 100,000
    // pages it is a few hundred MB the rest of the build has no use for.
    std::string().swap(graph_text_);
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
    if (Status s = write_site_file("help/index.html",
                                   [&]() -> Status {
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
  if (Status s =
          write_site_file("sitemap.xml", [&] { return out_.write("sitemap.xml", eng::render_sitemap(context)); });
      !s)
    return fail(std::move(s.error()).context("writing sitemap.xml"));
  if (Status s =
          write_site_file("llms.txt", [&] { return out_.write("llms.txt", eng::render_llms_txt(context, "build")); });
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
  auto brotli = brotli_pass(
      out_, opt_.brotli, opt_.verbose, [this](std::string_view l) { line(l); }, &cache_, side.listing.get());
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
  verbose("[skav] files: written={} unchanged={} bytes={}", report_.files.files_written, report_.files.files_unchanged,
          report_.files.bytes_written);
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

}  // namespace skav::site::build_steps

namespace skav::site {

using build_steps::Driver;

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
    return fail(std::move(out.error())
                    .context(fmt::format("Cannot create output directory: {}", fs::escaped_path(options.out_dir))));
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
