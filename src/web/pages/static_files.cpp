#include "web/pages/static_files.hpp"

#include <sys/stat.h>

#include <array>

#include "base/fs/confined.hpp"
#include "engine/sidebar.hpp"
#include "engine/vault_index.hpp"
#include "template/builtin_themes.hpp"
#include "web/services/access.hpp"
#include "web/services/static_cache.hpp"
#include "web/services/view_cache.hpp"

namespace skav::web {

namespace {

// Every type the server names for a file by its extension. `static_ok`:
// listed for /_static/ answers; `public_ok`: for public-directory answers,
// which add a charset to the `text` types.
struct FileType {
  std::string_view ext;
  std::string_view type;
  bool text;
  bool static_ok;
  bool public_ok;
};

constexpr FileType kFileTypes[] = {
    {"js", "application/javascript", true, true, true},
    // Browsers refuse a module script sent as anything but a script type.
    {"mjs", "application/javascript", true, true, false},
    {"css", "text/css", true, true, true},
    {"html", "text/html", true, true, true},
    {"htm", "text/html", true, true, true},
    {"json", "application/json", true, true, true},
    {"map", "application/json", true, true, false},
    {"png", "image/png", false, true, true},
    {"jpg", "image/jpeg", false, true, true},
    {"jpeg", "image/jpeg", false, true, true},
    {"gif", "image/gif", false, true, true},
    {"svg", "image/svg+xml", false, true, true},
    {"ico", "image/x-icon", false, true, true},
    {"woff", "font/woff", false, true, true},
    {"woff2", "font/woff2", false, true, true},
    {"ttf", "font/ttf", false, true, true},
    {"otf", "font/otf", false, true, false},
    {"webp", "image/webp", false, true, true},
    {"avif", "image/avif", false, true, false},
    {"xml", "application/xml", true, true, true},
    {"txt", "text/plain", true, true, true},
    {"wasm", "application/wasm", false, true, false},
};
constexpr std::size_t kFileTypeCount = std::size(kFileTypes);

constexpr std::string_view kOctetStream = "application/octet-stream";

// The text after the last "." of the whole path; the path itself when it
// has none.
std::string_view path_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The segments of a path between "/" characters, empty ones included.
template <class F>
void for_each_segment(std::string_view path, F&& f) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    f(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

bool has_segment(std::string_view path, std::string_view what) {
  bool found = false;
  for_each_segment(path, [&](std::string_view s) { found = found || s == what; });
  return found;
}

// A relative path that stays where it is joined: no root, no "." or ".."
// segment, no empty segment, no "\" and no NUL.
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  bool ok = true;
  for_each_segment(path, [&](std::string_view s) { ok = ok && !s.empty() && s != "." && s != ".."; });
  return ok;
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directories under .skav that hold secrets; nothing in them is ever
// sent, whatever link leads there.
constexpr std::array<std::string_view, 3> kSecretDirs = {"collab", "users", "sessions"};

bool under_secret_dir(const std::string& vault_root, const std::string& real) {
  for (std::string_view dir : kSecretDirs) {
    const auto secret = fs::real_path(vault_root + "/.skav/" + std::string(dir));
    if (secret && fs::is_within(real, *secret)) return true;
  }
  return false;
}

// A static file's headers; the caller points at its bytes.
http::Response static_reply(std::string_view path) {
  http::Response r(200);
  r.headers.set("Content-Type", static_content_type(path));
  r.headers.set("Cache-Control", static_cache_control(path));
  return r;
}

enum class DiskOutcome { Miss, Refused, Found };

// One static folder on disk. Found fills `bytes`; Refused ends the lookup.
DiskOutcome from_disk(const std::string& vault_root, const std::string& dir, std::string_view path,
                      std::string& bytes) {
  // Most vaults have no static folder of their own: one stat says so,
  // where resolving the path would read every link of it first.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DiskOutcome::Miss;
  const auto real_dir = fs::real_path(dir);
  if (!real_dir) return DiskOutcome::Miss;
  const auto real = fs::real_path(dir + "/" + std::string(path));
  if (!real || !is_regular(*real)) return DiskOutcome::Miss;
  if (!fs::is_within(*real, *real_dir) || under_secret_dir(vault_root, *real)) return DiskOutcome::Refused;
  // Read through the confined root too: a link swapped in after the check
  // still cannot lead the read outside.
  auto read = fs::ConfinedRoot(*real_dir).read(path);
  if (!read) return DiskOutcome::Miss;
  bytes = std::move(*read);
  return DiskOutcome::Found;
}

// The vault's own static folders, below its root, looked in before the
// theme's files.
std::vector<std::string> vault_static_dirs(const AppState& state) {
  std::vector<std::string> dirs;
  if (!state.theme.empty()) dirs.push_back(".skav/themes/" + state.theme + "/static");
  dirs.push_back(".skav/static");
  return dirs;
}

// A static file built into the program for the server's theme.
const templating::ThemeEntry* builtin_static_file(const AppState& state, std::string_view path) {
  // An entry of the tree is found segment by segment, as the listing
  // would be compared; "." and empty segments name nothing there.
  if (!plain_relative(path)) return nullptr;
  std::vector<std::string> themes;
  if (!state.theme.empty() && state.theme != "default") themes.push_back(state.theme);
  themes.push_back("default");
  // The print view's screenplay faces (Courier Prime) are the fountain
  // theme's, whatever theme the server shows.
  if (state.theme != "fountain") themes.push_back("fountain");
  for (const std::string& theme : themes)
    if (const templating::ThemeEntry* file = templating::get_file(theme + "/static/" + std::string(path))) return file;
  return nullptr;
}

}  // namespace

std::string_view static_content_type(std::string_view asset_path) {
  const std::string_view ext = path_extension(asset_path);
  if (ext.size() < 2 || ext.size() > 5) return kOctetStream;
  const std::string lower = engine::ascii_lower(ext);
  for (const FileType& t : kFileTypes)
    if (t.static_ok && t.ext == lower) return t.type;
  return kOctetStream;
}

std::string_view attachment_content_type(std::string_view vault_path) {
  // What pages embed or link besides images and text.
  static constexpr std::pair<std::string_view, std::string_view> kMore[] = {
      {"pdf", "application/pdf"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},   {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},       {"mp4", "video/mp4"},  {"webm", "video/webm"}, {"mov", "video/quicktime"},
  };
  const std::string lower = engine::ascii_lower(path_extension(vault_path));
  for (const auto& [ext, type] : kMore)
    if (ext == lower) return type;
  return static_content_type(vault_path);
}

std::string_view static_cache_control(std::string_view asset_path) {
  const std::string lower = engine::ascii_lower(asset_path);
  const bool vendor = lower.rfind("vendor/", 0) == 0 || lower.find("/vendor/") != std::string::npos;
  const std::string_view ext = path_extension(lower);
  if (vendor || ext == "ttf" || ext == "otf" || ext == "eot" || ext == "woff" || ext == "woff2")
    return "public, max-age=31536000, immutable";
  return "public, max-age=3600";
}

std::string_view public_content_type(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const std::size_t dot = file_name.rfind('.');
  // A name whose only "." is its first character, and "..", have none.
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return kOctetStream;
  const std::string_view ext = file_name.substr(dot + 1);
  static const std::array<std::string, kFileTypeCount> with_charset = [] {
    std::array<std::string, kFileTypeCount> out;
    for (std::size_t i = 0; i < kFileTypeCount; ++i)
      out[i] = std::string(kFileTypes[i].type) + (kFileTypes[i].text ? "; charset=utf-8" : "");
    return out;
  }();
  for (std::size_t i = 0; i < kFileTypeCount; ++i)
    if (kFileTypes[i].public_ok && kFileTypes[i].ext == ext) return with_charset[i];
  return kOctetStream;
}

std::optional<http::Response> serve_public_file(const AppState& state, std::string_view request_path) {
  if (!state.public_dir) return std::nullopt;
  while (!request_path.empty() && request_path.front() == '/') request_path.remove_prefix(1);
  while (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::vector<std::string> candidates;
  if (request_path.empty()) {
    candidates.push_back("index.html");
  } else {
    const std::string p(request_path);
    candidates = {p, p + "/index.html", p + ".html"};
  }
  const fs::ConfinedRoot root(*state.public_dir);
  for (const std::string& c : candidates) {
    if (!plain_relative(c)) continue;
    auto bytes = root.read(c);
    if (!bytes) continue;
    http::Response r(200);
    r.headers.set("Content-Type", public_content_type(c));
    r.body = std::move(*bytes);
    return r;
  }
  return std::nullopt;
}

namespace {

bool bad_asset_path(std::string_view path) {
  return path.empty() || path.find('\0') != std::string_view::npos || has_segment(path, "..");
}

// The built-in file of that name, sent from where it lies, not copied;
// 404 without one.
http::Response builtin_asset(const AppState& state, std::string_view path) {
  const templating::ThemeEntry* file = builtin_static_file(state, path);
  if (!file) return http::Response::empty(404);
  http::Response r = static_reply(path);
  r.fixed_body = file->bytes();
  return r;
}

using Answer = StaticFileCache::Answer;

// What the vault's static folders hold for the path, looked up on disk.
Answer folders_on_disk(const AppState& state, std::string_view path) {
  const std::string& vault_root = *state.vault_root;
  for (const std::string& dir : vault_static_dirs(state)) {
    std::string bytes;
    switch (from_disk(vault_root, vault_root + "/" + dir, path, bytes)) {
      case DiskOutcome::Found: {
        auto body = std::make_shared<http::SharedBody>();
        body->bytes = std::move(bytes);
        return {.from = StaticFileCache::From::folder, .body = std::move(body)};
      }
      case DiskOutcome::Refused: return {.from = StaticFileCache::From::refused, .body = nullptr};
      case DiskOutcome::Miss: break;
    }
  }
  return {};
}

// The folders' answer, kept when every place it depends on was watched
// before it was read: the path in each folder, and the folders down to it.
Answer folders_answer(const AppState& state, std::string_view path) {
  StaticFileCache* cache = state.static_files.get();
  if (auto kept = cache ? cache->find(path) : std::nullopt) return std::move(*kept);
  const std::uint64_t epoch = cache ? cache->epoch() : 0;
  bool keep = epoch != 0 && plain_relative(path);
  if (keep)
    for (const std::string& dir : vault_static_dirs(state)) keep = keep && cache->watch(dir + "/" + std::string(path));
  Answer answer = folders_on_disk(state, path);
  if (keep) cache->keep(path, epoch, answer);
  return answer;
}

http::Response reply(const AppState& state, std::string_view path, const Answer& answer) {
  switch (answer.from) {
    case StaticFileCache::From::folder: {
      http::Response r = static_reply(path);
      r.shared_body = answer.body;
      return r;
    }
    case StaticFileCache::From::refused: return http::Response::empty(404);
    case StaticFileCache::From::builtin: break;
  }
  return builtin_asset(state, path);
}

}  // namespace

http::Response get_static_asset(const AppState& state, std::string_view path, const Viewer& viewer) {
  if (bad_asset_path(path)) return http::Response::empty(404);
  // The whole folder tree of the current index, which every page's
  // sidebar loads: made by the server, so revalidated rather than kept.
  // Narrowed for the reader; in collaborative mode nobody signed in gets
  // the tree.
  if (path == engine::context::kSidebarTreeFile.substr(8) && state.views && state.index) {
    if (state.collab && !viewer.caller) return http::Response::empty(404);
    http::Response r(200);
    r.headers.set("Content-Type", static_content_type(path));
    r.headers.set("Cache-Control", "no-cache");
    r.body = (viewer.denied->index ? state.views->for_reader(viewer.denied) : state.views->current(state.index->read()))
                 ->site_for(*viewer.denied)
                 ->sidebar_script;
    return r;
  }
  return reply(state, path, folders_answer(state, path));
}

std::optional<http::Response> static_asset_from_memory(const AppState& state, std::string_view path) {
  if (bad_asset_path(path)) return http::Response::empty(404);
  if (path == engine::context::kSidebarTreeFile.substr(8) || !state.vault_root) return std::nullopt;
  // What the folders gave while nothing on its way changed.
  if (StaticFileCache* cache = state.static_files.get())
    if (auto kept = cache->find(path)) return reply(state, path, *kept);
  // A static folder of the vault's own may hold a file of that name.
  for (const std::string& dir : vault_static_dirs(state)) {
    struct stat st {};
    if (::stat((*state.vault_root + "/" + dir).c_str(), &st) == 0) return std::nullopt;
  }
  return builtin_asset(state, path);
}

}  // namespace skav::web
