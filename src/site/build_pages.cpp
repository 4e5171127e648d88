#include "site/build_driver.hpp"

namespace skav::site::build_steps {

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
  for (const ctx::BacklinkEntry& b : page.backlinks)
    h.add(b.title).add(b.slug).add(b.line).add(b.count).add_optional(b.since);
  h.add(page.outlinks.size());
  for (const ctx::ColoredPageLink& o : page.outlinks)
    h.add(o.title).add(o.slug).add(o.is_dead ? "dead" : "page").add(o.color);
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
    verbose("[skav] history-context: page {} trend={} points created={} duration_ms={}", json_quoted(f.page_name),
            evo->link_trend.size(), evo->created_at, ms_since(history_start));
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

  std::string key = page_key(i, page, commits);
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

  const Result<std::string> text = source(i);
  if (!text) return fail(text.error());
  // A file changed since its digest was taken is written as it now reads,
  // and left out of the cache, whose key names the text before.
  if (!key.empty() && text_digest(*text) != in.digest) key.clear();
  page.content_raw = *text;
  page.transclusion_cards = cards_->transclusion_cards(f.page_name, root, i);
  if (is_fountain(f.path)) {
    page.content_html = "<script type=\"text/fountain\" id=\"fountain-source\">" +
                        html::html_escape(render::strip_frontmatter(*text)) +
                        "</script>\n<div id=\"fountain-render\"></div>";
  } else {
    std::vector<std::string> linked;
    // The ids its writing gives are those links from other pages land on.
    std::optional<render::PageAnchors> places;
    page.content_html =
        render::render_page_html(*text, cards_->links(), root, "index.html", folder_of(f.path), &linked, &places);
    page_files_[i] = std::move(linked);
    if (places) cards_->note_anchors(i, std::move(*places));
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
  // A page's cards are made with it, so most excerpts serve a few pages
  // and can go once those are written; until then they wait on disk.
  cards_->plan_uses(made, out_.root());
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

}  // namespace skav::site::build_steps
