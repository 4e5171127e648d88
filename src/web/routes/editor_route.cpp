#include "web/routes/editor_route.hpp"

#include <sys/stat.h>

#include "base/fs/confined.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "collab/flush.hpp"
#include "collab/tickets.hpp"
#include "engine/context.hpp"
#include "web/api.hpp"
#include "web/layers/sign_in.hpp"
#include "web/routes/route_support.hpp"
#include "web/services/access.hpp"
#include "web/services/session.hpp"

namespace skav::web {

namespace {

// The bytes of the first UTF-8 character of `s` (1 for a stray byte).
std::size_t first_char_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(n, s.size());
}

http::Response get_editor(const AppState& state, const http::Request& request) {
  const std::string request_slug(route_slug(request.page_param("slug")));
  const std::optional<Caller> caller = state.collab ? current_caller(state, request) : std::nullopt;
  const Viewer viewer = viewer_for(state, request);
  const auto views = current_views(state, viewer);
  const engine::VaultIndex& index = views->index();
  // The editor shows the text, so it needs read as well as edit; a page
  // the caller may not read opens as a new one, as a missing page does,
  // and its save is refused.
  const Verdict v = resolve(state, index, request_slug, gate_caller(state, caller), GateAction::edit);
  std::string content, slug = request_slug, title;
  // Whoever may not edit a page of that name is told so, whether they may
  // read it or not: the rules, not the file, decide.
  if (!v.editable) return edit_denied();
  switch (v.seen()) {
    case Sight::refused: return http::Response::text(400, "path escapes vault");
    case Sight::restricted: return v.readable ? edit_denied() : read_denied();
    case Sight::show: {
      const types::ParsedFile& f = index.files()[*v.file];
      // A page that cannot be read never opens as an empty one: its save
      // would put nothing in its place, or a stray file beside it.
      auto text = fs::ConfinedRoot(views->vault_root()).read_text(f.path);
      if (!text) return text_error(text.error(), "cannot open " + f.path + " for editing: ");
      content = std::move(*text);
      slug = v.key;
      title = f.page_name;
      break;
    }
    default: {
      // A file the index passed over (one it could not read) is no new page.
      struct ::stat st {};
      if (!v.rel.empty() && ::lstat(fs::join_path(views->vault_root(), v.rel).c_str(), &st) == 0) {
        auto text = fs::ConfinedRoot(views->vault_root()).read_text(v.rel);
        if (!text) return text_error(text.error(), "cannot open " + v.rel + " for editing: ");
      }
      title = new_page_title(request_slug);
    }
  }

  const std::string user = !state.collab ? std::string(collab::kLocalUser) : caller ? caller->user_id : "anonymous";
  std::string ticket;
  if (state.ws_tickets)
    if (auto issued = state.ws_tickets->issue(user)) ticket = std::move(*issued);
  std::string csrf;
  if (state.sessions)
    if (auto id = session_cookie_value(request.headers)) csrf = state.sessions->csrf_token(*id).value_or("");

  json::Value data;
  data["content"] = std::move(content);
  data["csrf_token"] = std::move(csrf);
  data["slug"] = slug;
  data["ticket"] = std::move(ticket);
  data["user_name"] = user;
  const std::string editor_json = script_safe_json(json::to_compact(data).value_or("{}"));

  const auto site = reader_site(state, viewer, *views);
  const std::optional<engine::SiteValue> narrowed =
      site ? std::optional<engine::SiteValue>(std::in_place, *site) : std::nullopt;
  const std::vector<engine::context::Breadcrumb> crumbs = engine::context::breadcrumbs(slug);
  http::Response r = rendered_page(
      state, engine::render_editor(
                 *current_renderer(state), narrowed ? *narrowed : views->site_value(),
                 {.page_title = title, .page_slug = slug, .breadcrumbs = crumbs, .editor_json = editor_json}));
  if (r.status == 200) r.headers.set("Content-Security-Policy", kEditorCsp);
  return r;
}

}  // namespace

std::string script_safe_json(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '\xE2' && json_text.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      i += 2;
    } else if (c == '\xE2' && json_text.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string new_page_title(std::string_view slug) {
  const std::size_t slash = slug.rfind('/');
  std::string title(slash == std::string_view::npos ? slug : slug.substr(slash + 1));
  for (char& c : title)
    if (c == '-') c = ' ';
  const std::size_t n = first_char_length(title);
  return text::to_upper(std::string_view(title).substr(0, n)) + title.substr(n);
}

void add_editor_routes(RouteSet& routes) { routes.add(Area::main, http::Method::Get, "/edit/{*slug}", get_editor); }

}  // namespace skav::web
