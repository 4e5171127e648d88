/*
 * Builds the values a template sees and hands them to the renderer, with one function for each
 * kind of page. Pages of the site take the shared site value and folder tree from add_vault, add
 * their own fields and finish with add_common; account pages use add_name_only and server_page,
 * which carry only the vault's name. Large inputs are borrowed, so the arguments must live until
 * the render returns. SiteValue keeps the site's JSON for many renders and makes a folder's
 * sidebar when it is first asked for.
 */
#include "engine/render.hpp"

#include <deque>
#include <mutex>
#include <shared_mutex>

#include "base/string_map.hpp"
#include "engine/sidebar.hpp"
#include "engine/site_texts.hpp"

namespace skav::engine {

using templating::Value;

namespace {

// One call's context: values owned by the call, large texts and the site
// value borrowed from the caller, who outlives the render.
class Context {
 public:
  void text(std::string_view key, std::string v) { data_.set(key, Value(std::move(v))); }
  // The flag marks the string as ready for output, so escaping leaves it alone. Use it only for
  // text made in this code; outside text goes through text().
  void safe_text(std::string_view key, std::string v) { data_.set(key, Value(std::move(v), true)); }
  // Only the view is kept: the characters must outlive the render, so never pass a temporary
  // string.
  void borrow(std::string_view key, std::string_view v) { data_.set(key, Value::borrowed(v)); }
  void flag(std::string_view key, bool v) { data_.set(key, Value(v)); }
  void count(std::string_view key, std::uint64_t v) { data_.set(key, Value(static_cast<std::int64_t>(v))); }
  // The value is stored first and the template value is made from the stored element, since it
  // refers to that element rather than to the argument.
  void json(std::string_view key, json::Value v) {
    owned_.push_back(std::move(v));
    data_.set(key, Value::from_json(owned_.back()));
  }
  void borrow_json(std::string_view key, const json::Value& v) { data_.set(key, Value::from_json(v)); }
  // The result can refer to values in owned_, so this Context must outlive it. The callers pass it
  // straight into render while the Context is still in scope.
  Value value() const { return Value::map(data_); }

 private:
  Value::MapData data_;
  // A deque, because push_back leaves references to its earlier elements valid; a vector would
  // move them as it grows and break the values already in data_.
  std::deque<json::Value> owned_;
};

// ByMode: a built site's pages fetch the one pages.json; inlined into
// each, the list would grow the site with the square of its pages.
enum class SearchRule { ByMode, Always, EmptyList };

// What differs between pages in the values add_common sets. The texts are views that end up
// borrowed by the Context, so they must last as long as the render, while root, mode and
// active_slug are copied.
struct Common {
  std::string_view mode;
  std::string root;
  SearchRule search = SearchRule::ByMode;
  std::string_view active_slug{};
  IndexTexts texts{};
  bool takes_graph = false;  // the operation passes the caller's graph text on
};

// Every mode other than "serve" takes the relative links, not just "build".
bool serving(std::string_view mode) { return mode == "serve"; }
std::string site_root(std::string_view mode) { return serving(mode) ? "/" : "./"; }

// A null vault means there is no page list to offer, as for the account pages. Call this once per
// Context, before value() is taken.
void add_common(Context& c, const Renderer& r, const SiteValue* vault, const Common& k) {
  c.text("mode", std::string(k.mode));
  c.text("theme", r.theme());
  // Made here of "./", "../" steps or "/" alone, never of outside text:
  // it goes into every link as it is, not written over as "..&#x2f;".
  c.safe_text("root_path", k.root);
  c.text("index_file", serving(k.mode) ? "" : "index.html");
  switch (k.search) {
    case SearchRule::ByMode:
      // Empty text here is not an empty list: it says that the page carries no list of its own,
      // while the other rules give "[]" when there are no pages to offer.
      if (k.mode == "build" || !vault) c.text("search_index", "");
      else c.borrow("search_index", vault->pages_json());
      break;
    case SearchRule::Always:
      if (vault) c.borrow("search_index", vault->pages_json());
      else c.text("search_index", "[]");
      break;
    case SearchRule::EmptyList: c.text("search_index", "[]"); break;
  }
  c.text("active_slug", std::string(k.active_slug));
  c.borrow("bm25_index", k.texts.bm25);
  c.borrow("history_index", k.texts.history);
  // The address is relative to the page: with a root of "../../" it becomes
  // "../../graph-index.json", and when serving "/graph-index.json".
  c.text("graph_index_url", k.root + "graph-index.json");
  // The graph goes into the page only if the operation passes it on and the renderer is set to
  // inline it. Otherwise the text is empty and the address above is what the page has to go by.
  c.borrow("graph_index", k.takes_graph && r.graph_inline() ? k.texts.graph : std::string_view());
  c.text("sidebar_tree_url", k.root + std::string(context::kSidebarTreeFile));
}

// The site and the page's own part of the folder tree.
void add_vault(Context& c, const SiteValue& vault, std::string_view folder) {
  c.borrow_json("vault", vault.value());
  c.borrow_json("sidebar", vault.sidebar(folder));
}

// The account pages' `vault`: the name alone.
void add_name_only(Context& c, std::string_view vault_name) {
  // This object lives only in this function, so it is handed over with json(), which keeps it;
  // borrowing it would leave a dangling reference.
  json::Value::Object v;
  v["name"] = std::string(vault_name);
  c.json("vault", std::move(v));
  c.text("vault_name", std::string(vault_name));
  // The sidebar keeps its usual keys with nothing in them, so a layout that reads nodes, folder
  // and more finds them on an account page too.
  json::Value::Object empty;
  empty["nodes"] = json::Value::Array{};
  empty["folder"] = "";
  empty["more"] = 0;
  c.json("sidebar", std::move(empty));
}

// The last step of an account page: the values are taken here, so a field added to the Context
// afterwards would not reach the template. The page list is empty, so these pages name no page of
// the vault through search.
RenderResult<std::string> server_page(const Renderer& r, std::string_view name, Context& c) {
  add_common(c, r, nullptr, {.mode = "serve", .root = "/", .search = SearchRule::EmptyList});
  return r.render(name, c.value());
}

}  // namespace

RenderResult<std::string> Renderer::render(std::string_view name, const Value& context) const {
  // A renderer, when set, takes precedence over the environment. The environment is dereferenced
  // without a test, so one of the two must be there.
  if (renderer_) return renderer_->render(name, context);
  return templating::render_in(*env_, name, context);
}

// The sidebars made so far, by folder, with the lock that guards the map. The map holds pointers,
// so when it grows it moves the pointers and not the JSON, and references handed out by sidebar()
// stay valid. Nothing is removed while the SiteValue lives.
struct SiteValue::Sidebars {
  std::shared_mutex lock;
  // An entry once made is never replaced, so renders hold on to it.
  StringMap<std::unique_ptr<const json::Value>> by_folder;
};

// Keeps a pointer to the site, which must outlive this object. The pages must also keep their
// order, since the neighbours are stored as positions in site.pages; value_ and pages_json_ are
// made once here and do not follow later changes to the site.
SiteValue::SiteValue(const context::SiteContext& site)
    : site_(&site),
      value_(context::to_value(site)),
      pages_json_(engine::pages_json(site)),
      sidebars_(std::make_shared<Sidebars>()) {
  // One pass links each page to the nearest earlier and later page with the same extension. For
  // extensions md, canvas, md at positions 0, 1, 2, page 0 gets next 2, page 2 gets prev 0, and
  // page 1 gets neither.
  auto around = std::make_shared<StringMap<Around>>();
  around->reserve(site.pages.size());
  constexpr std::size_t kNone = std::string::npos;
  StringMap<std::size_t> last;  // by extension: the last page seen
  for (std::size_t i = 0; i < site.pages.size(); ++i) {
    const context::PageLink& p = site.pages[i];
    auto [at, fresh] = last.try_emplace(p.extension, i);
    // The previous position is read before the entry is moved on to this page; the other way round
    // a page would become its own neighbour.
    const std::size_t prev = fresh ? kNone : at->second;
    if (!fresh) {
      (*around)[site.pages[prev].slug].next = i;
      at->second = i;
    }
    // The next page is not known yet, so it starts as none and is filled in when a later page of
    // the extension turns up. If two pages share a slug, the later one's entry stands.
    around->insert_or_assign(p.slug, Around{i, prev, kNone});
  }
  around_ = std::move(around);
}

// Renders borrow value_ and no lock covers it, so this belongs before the value is shared between
// threads. Does nothing when the value is not an object.
void SiteValue::set_history(json::Value history) {
  if (value_.is_object()) value_.as_object()["history"] = std::move(history);
}

// The three keys are present whatever the slug: an unknown one gets null for both links and an
// empty extension, so a template need not test for missing keys.
json::Value SiteValue::neighbours(std::string_view slug) const {
  json::Value::Object out;
  out["prev"] = json::Value();
  out["next"] = json::Value();
  out["extension"] = std::string();
  auto it = around_->find(slug);
  if (it == around_->end()) return out;
  out["extension"] = site_->pages[it->second.self].extension;
  auto link = [&](std::size_t i) {
    // The same marker for no page that the constructor stores. It must be tested before the
    // position is used as an index.
    if (i == std::string::npos) return json::Value();
    json::Value::Object v;
    v["title"] = site_->pages[i].title;
    v["slug"] = site_->pages[i].slug;
    return json::Value(std::move(v));
  };
  out["prev"] = link(it->second.prev);
  out["next"] = link(it->second.next);
  return out;
}

// Returns the folder's sidebar, made on first use and shared by later renders. The reference is
// valid as long as the cache, so callers may borrow it after the lock is released.
const json::Value& SiteValue::sidebar(std::string_view folder) const {
  {
    std::shared_lock read(sidebars_->lock);
    if (auto it = sidebars_->by_folder.find(folder); it != sidebars_->by_folder.end()) return *it->second;
  }
  // Made with no lock held, so a slow build does not stop other readers. Two threads may both
  // build the same folder; try_emplace keeps the first to arrive, and both return that one.
  auto made = std::make_unique<const json::Value>(context::local_sidebar(site_->sidebar_tree, folder));
  std::unique_lock write(sidebars_->lock);
  return *sidebars_->by_folder.try_emplace(std::string(folder), std::move(made)).first->second;
}

// The way from a page back to the site's root, with one step up for each segment of the slug:
// "help" gives "../" and "notes/plan" gives "../../". A trailing slash would count as one more
// segment.
std::string root_path(std::string_view mode, std::string_view slug) {
  if (serving(mode)) return "/";
  if (slug.empty()) return "./";
  std::string out;
  for (char ch : slug)
    if (ch == '/') out += "../";
  return out + "../";
}

RenderResult<std::string> render_help(const Renderer& r, const SiteValue& vault, std::string_view mode) {
  Context c;
  add_vault(c, vault, "");
  add_common(c, r, &vault, {.mode = mode, .root = root_path(mode, "help"), .active_slug = "help"});
  return r.render("help.html", c.value());
}

RenderResult<std::string> render_page(const Renderer& r, const SiteValue& vault, const context::PageContext& page,
                                      std::string_view mode, const IndexTexts& texts) {
  Context c;
  // A page shows the part of the tree around the folder that holds it, while render_folder passes
  // the folder's own slug.
  add_vault(c, vault, context::folder_of(page.slug));
  c.json("page", context::to_value(page));
  c.json("neighbours", vault.neighbours(page.slug));
  add_common(c, r, &vault,
             {.mode = mode,
              .root = root_path(mode, page.slug),
              .active_slug = page.slug,
              .texts = texts,
              .takes_graph = true});
  return r.render("page.html", c.value());
}

RenderResult<std::string> render_index(const Renderer& r, const SiteValue& vault, std::string_view mode,
                                       const IndexTexts& texts) {
  Context c;
  add_vault(c, vault, "");
  add_common(c, r, &vault, {.mode = mode, .root = site_root(mode), .texts = texts, .takes_graph = true});
  return r.render("index.html", c.value());
}

// Uses the front page's template with one slice of the page list. An empty slug stands for the
// root; a later slice passes its path without the trailing slash, so "_pages/2" gives "../../".
RenderResult<std::string> render_listing(const Renderer& r, const SiteValue& vault, std::string_view mode,
                                         const IndexTexts& texts, const json::Value& listing, std::string_view slug) {
  Context c;
  add_vault(c, vault, "");
  c.borrow_json("listing", listing);
  add_common(c, r, &vault,
             {.mode = mode,
              .root = slug.empty() ? site_root(mode) : root_path(mode, slug),
              .texts = texts,
              .takes_graph = true});
  return r.render("index.html", c.value());
}

// Divides rounding up: with 50 to a page, 51 pages give (51 + 49) / 50 = 2. An empty list still
// counts as one, so the first listing exists.
std::size_t listing_count(const json::Value::Array& pages) {
  return std::max<std::size_t>(1, (pages.size() + kListingPageSize - 1) / kListingPageSize);
}

std::optional<json::Value> listing_page(const json::Value::Array& pages, std::size_t number) {
  const std::size_t count = listing_count(pages);
  // Numbers start at 1. This test also keeps the slice below in range, since an accepted number
  // starts no later than the end of the list.
  if (number < 1 || number > count) return std::nullopt;
  const auto path_of = [](std::size_t n) { return n == 1 ? std::string() : fmt::format("_pages/{}/", n); };
  json::Value::Object listing;
  const std::size_t from = (number - 1) * kListingPageSize;
  // The last slice may be short: with 50 to a page and 120 pages, number 3 runs from 100 to 120.
  const std::size_t to = std::min(pages.size(), from + kListingPageSize);
  listing["pages"] = json::Value::Array(pages.begin() + static_cast<std::ptrdiff_t>(from),
                                        pages.begin() + static_cast<std::ptrdiff_t>(to));
  listing["number"] = static_cast<std::uint64_t>(number);
  listing["count"] = static_cast<std::uint64_t>(count);
  // Null means there is no such listing, while an empty string is the path of the first one, at
  // the root. The prev of number 2 is therefore empty and that of number 1 is null, and a template
  // must tell them apart.
  listing["prev"] = number > 1 ? json::Value(path_of(number - 1)) : json::Value(nullptr);
  listing["next"] = number < count ? json::Value(path_of(number + 1)) : json::Value(nullptr);
  return json::Value(std::move(listing));
}

RenderResult<std::string> render_folder(const Renderer& r, const SiteValue& vault, const context::FolderContext& folder,
                                        std::string_view mode, const IndexTexts& texts) {
  Context c;
  add_vault(c, vault, folder.slug);
  c.json("folder", context::to_value(folder));
  add_common(c, r, &vault, {.mode = mode, .root = root_path(mode, folder.slug), .texts = texts, .takes_graph = true});
  return r.render("folder.html", c.value());
}

RenderResult<std::string> render_tag_cloud(const Renderer& r, const SiteValue& vault, const context::TagIndex& tags,
                                           std::string_view mode) {
  Context c;
  add_vault(c, vault, "");
  c.json("tag_cloud", context::to_value(tags));
  add_common(c, r, &vault, {.mode = mode, .root = root_path(mode, "tag-cloud"), .active_slug = "tag-cloud"});
  return r.render("tag_cloud.html", c.value());
}

// Only the graph text is filled in, so the search and history texts are empty here. The graph
// itself still depends on the renderer's inline setting in add_common.
RenderResult<std::string> render_vault_graph(const Renderer& r, const SiteValue& vault, std::string_view mode,
                                             std::string_view graph_text) {
  Context c;
  add_vault(c, vault, "");
  add_common(c, r, &vault,
             {.mode = mode,
              .root = site_root(mode),
              .active_slug = "_graph",
              .texts = {.graph = graph_text},
              .takes_graph = true});
  return r.render("vault_graph.html", c.value());
}

RenderResult<std::string> render_editor(const Renderer& r, const SiteValue& vault, const EditorInput& in) {
  Context c;
  add_vault(c, vault, context::folder_of(in.page_slug));
  c.text("page_title", std::string(in.page_title));
  c.text("page_slug", std::string(in.page_slug));
  c.json("breadcrumbs", context::to_value(in.breadcrumbs));
  c.borrow("editor_json", in.editor_json);
  // The editor exists only when serving, so the mode is fixed, and the page list is put into the
  // page itself.
  add_common(c, r, &vault, {.mode = "serve", .root = "/", .search = SearchRule::Always, .active_slug = in.page_slug});
  return r.render("editor.html", c.value());
}

RenderResult<std::string> render_page_history(const Renderer& r, const SiteValue& vault, const PageHistoryInput& in,
                                              std::string_view mode) {
  Context c;
  add_vault(c, vault, context::folder_of(in.page_slug));
  c.text("page_title", std::string(in.page_title));
  c.text("page_slug", std::string(in.page_slug));
  c.json("breadcrumbs", context::to_value(in.breadcrumbs));
  // The history comes in twice, as text and as a value for the template to walk; both are borrowed
  // from the input.
  c.borrow("history_json", in.history_json);
  c.borrow_json("page_history", in.page_history);
  c.flag("has_draft", in.has_draft);
  add_common(c, r, &vault, {.mode = mode, .root = root_path(mode, in.page_slug), .active_slug = in.page_slug});
  return r.render("page_history.html", c.value());
}

RenderResult<std::string> render_vault_history(const Renderer& r, const SiteValue& vault,
                                               const json::Value& recent_changes,
                                               const std::vector<float>& sparkline_points, std::string_view mode,
                                               const json::Value& git_commits) {
  Context c;
  add_vault(c, vault, "");
  c.borrow_json("recent_changes", recent_changes);
  c.borrow_json("git_commits", git_commits);
  json::Value::Array points;
  // JSON numbers are doubles here; widening a float is exact. The array is local, so the Context
  // takes it over.
  for (float p : sparkline_points) points.emplace_back(static_cast<double>(p));
  c.json("sparkline_points", std::move(points));
  add_common(c, r, &vault, {.mode = mode, .root = site_root(mode)});
  return r.render("vault_history.html", c.value());
}

RenderResult<std::string> render_login(const Renderer& r, std::string_view vault_name) {
  Context c;
  add_name_only(c, vault_name);
  return server_page(r, "login.html", c);
}

RenderResult<std::string> render_passkey_register(const Renderer& r, std::string_view vault_name,
                                                  std::string_view user_id) {
  Context c;
  add_name_only(c, vault_name);
  c.text("user_id", std::string(user_id));
  return server_page(r, "passkey_register.html", c);
}

RenderResult<std::string> render_recovery_show(const Renderer& r, std::string_view vault_name,
                                               const RecoveryShowInput& in) {
  Context c;
  add_name_only(c, vault_name);
  c.text("mnemonic", std::string(in.mnemonic));
  // The words go in as a list beside the whole phrase, so the template can lay them out singly
  // without splitting the text.
  json::Value::Array words;
  for (const std::string& w : in.words) words.emplace_back(w);
  c.json("words", std::move(words));
  c.text("continue_url", std::string(in.continue_url));
  c.text("user_id", std::string(in.user_id));
  c.text("recovery_pubkey", std::string(in.recovery_pubkey));
  c.text("csrf_token", std::string(in.csrf_token));
  return server_page(r, "recovery_show.html", c);
}

RenderResult<std::string> render_invite_accept(const Renderer& r, std::string_view vault_name,
                                               const InviteAcceptInput& in) {
  Context c;
  add_name_only(c, vault_name);
  c.text("token", std::string(in.token));
  c.text("inviter", std::string(in.inviter));
  c.text("role", std::string(in.role));
  // Null when the invitation names no pages, which keeps that case apart from an empty text.
  c.json("pages", in.pages ? json::Value(std::string(*in.pages)) : json::Value());
  return server_page(r, "invite_accept.html", c);
}

RenderResult<std::string> render_admin_invite(const Renderer& r, std::string_view vault_name,
                                              std::string_view csrf_token, const json::Value& invitations) {
  Context c;
  add_name_only(c, vault_name);
  c.text("csrf_token", std::string(csrf_token));
  c.borrow_json("invitations", invitations);
  return server_page(r, "admin_invite.html", c);
}

RenderResult<std::string> render_admin_permissions(const Renderer& r, std::string_view vault_name,
                                                   std::string_view csrf_token, const json::Value& users,
                                                   std::string_view tvl_preview) {
  Context c;
  add_name_only(c, vault_name);
  c.text("csrf_token", std::string(csrf_token));
  c.borrow_json("users", users);
  c.text("tvl_preview", std::string(tvl_preview));
  return server_page(r, "admin_permissions.html", c);
}

RenderResult<std::string> render_dashboard(const Renderer& r, std::string_view vault_name, const DashboardInput& in) {
  Context c;
  add_name_only(c, vault_name);
  c.text("csrf_token", std::string(in.csrf_token));
  c.text("user_name", std::string(in.user_name));
  c.text("user_id", std::string(in.user_id));
  c.text("role", std::string(in.role));
  c.flag("is_admin", in.is_admin);
  // The lists are borrowed from the input and only the short texts are copied, so the input must
  // stay alive until server_page returns.
  c.borrow_json("recent_edits", in.recent_edits);
  c.borrow_json("accessible_pages", in.accessible_pages);
  c.count("page_count", in.page_count);
  c.borrow_json("pending_invites", in.pending_invites);
  c.borrow_json("access_requests", in.access_requests);
  c.count("active_sessions", in.active_sessions);
  c.count("passkey_count", in.passkey_count);
  c.flag("signed_in", in.signed_in);
  return server_page(r, "dashboard.html", c);
}

RenderResult<std::string> render_server_page(const Renderer& r, std::string_view name, std::string_view vault_name,
                                             const json::Value::Object& fields) {
  Context c;
  add_name_only(c, vault_name);
  // The values are borrowed from the caller's map. A field should keep clear of the names set by
  // add_name_only and add_common, or the same key would be set twice.
  for (const auto& [key, value] : fields) c.borrow_json(key, value);
  return server_page(r, name, c);
}

}  // namespace skav::engine
