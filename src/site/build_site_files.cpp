#include "site/build_driver.hpp"

namespace skav::site::build_steps {

// Documents of unchanged pages are copied from the index the last build
// wrote, when that file still stands as it was left.
Status Driver::write_search_index() {
  const auto start = Clock::now();
  SearchIndexLayout layout;
  // The digests the cache did not have, from the texts.
  parallel_for(search_digests_.size(), threads(), [this](std::size_t i) {
    if (!search_digests_[i].empty()) return;
    if (auto text = source(i)) search_digests_[i] = text_digest(*text);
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
  if (Status s = write_search_index_and_shards(index_, opt_.vault_root, out_, search_text_of(), &reuse, &shards); !s)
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
                            const graph::FileNodes& split, std::string_view vault_name) {
  KeyHasher h;
  h.add("graph-index-1").add(program_identity()).add(vault_name).add(graph.encode());
  // The files of shared names, and where their edges lead.
  for (const graph::FileNodes::File& f : split.files) {
    h.add(f.key).add(std::to_string(f.tags.size()));
    for (const std::string& t : f.tags) h.add(t);
  }
  if (!split.files.empty())
    for (const std::uint32_t to : split.edge_target) h.add(std::to_string(to));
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
  // A name several files share is a node per file, its edges as its links lead.
  // (The cards may still be making their links on another thread.)
  graph::FileNodes split;
  if (!index_.ambiguous_names().empty())
    split = file_nodes(index_, page_links(index_), [this](std::size_t file) {
      std::vector<std::string> names;
      if (const json::Value* list = pages_[file].frontmatter.find("tags"); list && list->is_array())
        for (const json::Value& t : list->as_array())
          if (t.is_string()) names.push_back(t.as_string());
      return names;
    });
  const std::string time = ctx::utc_now_string();
  const std::string now = json_quoted(time);
  std::uint64_t figures[2] = {0, 0};
  const std::string key = graph_index_key(index_.graph(), slugs, tags, split, vault_name_);
  constexpr std::string_view kFile = "graph-index.json";
  auto path = out_.path_of(kFile);
  std::optional<BuildCache::Spliced> record;
  if (path)
    if (auto id = fs::file_identity(*path))
      if (auto old = cache_.spliced(kFile, *id);
          old && old->key == key && old->length == now.size() && old->figures.size() == 2) {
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
    const graph::ExportOptions placed{
        .positions = true,
        .lay_out = [this](std::size_t nodes, auto edges) { return kept_layout(positions_file_, nodes, edges); },
        .file_nodes = &split};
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
  const ctx::TagIndex tags =
      ctx::build_tag_index(index_, opt_.vault_root, nullptr, [this](std::size_t i) { return &pages_[i].frontmatter; });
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
      site_key_.empty()
          ? std::string()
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
      const Result<std::string> text = source(i);
      if (text) per_page[i] = render::linked_files(*text, links, folder_of(index_.files()[i].path));
    }
  });
  // Each page's attachments as its links reach them: a bare name several
  // folders hold leads to the copy nearest the page. Found page by page on
  // every core: a large vault has millions of links.
  std::vector<std::vector<std::string>> by_links(index_.files().size());
  parallel_batches(by_links.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const types::ParsedFile& f = index_.files()[i];
      for (const types::WikiLink& l : f.links)
        if (const render::LinkTarget* t = links.find(l.raw_target, folder_of(f.path)); t && t->is_file())
          by_links[i].push_back(t->slug);
    }
  });
  StringSet wanted;
  for (auto* lists : {&by_links, &per_page})
    for (auto& files : *lists)
      for (std::string& f : files) wanted.insert(std::move(f));
  std::vector<std::string> sorted(wanted.begin(), wanted.end());
  std::sort(sorted.begin(), sorted.end());
  // The files the site wrote itself, looked for among those wanted alone
  // (a site has hundreds of thousands).
  StringSet taken;
  if (!wanted.empty())
    out_.for_each_written([&](std::string_view rel) {
      if (wanted.count(rel) != 0) taken.emplace(rel);
    });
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

}  // namespace skav::site::build_steps
