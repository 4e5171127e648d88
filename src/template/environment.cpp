/*
 * Finds templates by name, compiles them and renders them, and gives template errors their place
 * and text. Rendering by name goes through load, which tries the cache, checks the name, asks the
 * loader, parses the source and stores the result; compile goes straight to the parser and stores
 * nothing. The mutex guards only the cache. Globals and filters are read without it, so they have
 * to be registered before threads share the environment.
 */
#include "template/environment.hpp"

#include <fmt/format.h>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text/utf8.hpp"
#include "template/ast.hpp"
#include "template/render.hpp"

namespace skav::templating {

// The first named place wins, so an error that passes through several callers keeps the innermost
// one. A line given without a name is dropped.
TemplateError& TemplateError::at(std::string_view name, std::size_t line) {
  if (name_.empty() && !name.empty()) {
    name_ = std::string(name);
    line_ = line;
  }
  return *this;
}

namespace {

std::string_view kind_text(TemplateError::Kind k) {
  switch (k) {
    case TemplateError::Kind::Syntax: return "syntax error";
    case TemplateError::Kind::NotFound: return "template not found";
    case TemplateError::Kind::Undefined: return "undefined value";
    case TemplateError::Kind::InvalidOperation: return "invalid operation";
    case TemplateError::Kind::UnknownFilter: return "unknown filter";
    case TemplateError::Kind::UnknownTest: return "unknown test";
    case TemplateError::Kind::TooDeep: return "nested too deeply";
  }
  return "error";
}

}  // namespace

std::string TemplateError::message() const {
  std::string s = fmt::format("{}: {}", kind_text(kind_), detail_);
  if (!name_.empty()) {
    if (line_) s += fmt::format(" (in {}:{})", name_, line_);
    else s += fmt::format(" (in {})", name_);
  }
  return s;
}

Error TemplateError::to_error() const {
  ErrorKind k = kind_ == Kind::NotFound ? ErrorKind::NotFound : ErrorKind::Invalid;
  return Error::problem(k, message());
}

bool autoescape_for(std::string_view name) {
  // One ending at most is removed: "page.html.j2" is judged as "page.html" and escapes, while
  // "page.html.j2.j2" is judged as "page.html.j2" and does not.
  for (std::string_view ext : {".j2", ".jinja2", ".jinja"}) {
    if (name.ends_with(ext)) {
      name.remove_suffix(ext.size());
      break;
    }
  }
  return name.ends_with(".html") || name.ends_with(".htm") || name.ends_with(".xml");
}

bool acceptable_name(std::string_view name) {
  // The empty check comes first because front() needs a character. ".." is refused anywhere, so
  // "a..b" fails too, and a NUL would cut the path short at c_str().
  return !name.empty() && name.find("..") == std::string_view::npos && name.front() != '/' &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Loader directory_loader(std::string root) {
  return [root = std::move(root)](std::string_view name) -> std::optional<std::string> {
    if (!acceptable_name(name)) return std::nullopt;
    char real_root[PATH_MAX];
    if (!realpath(root.c_str(), real_root)) return std::nullopt;
    std::string path = root + "/" + std::string(name);
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return std::nullopt;
    // The prefix alone is not enough: with the root "/srv/t", the file "/srv/tx/a" starts with it
    // too, but has 'x' where a '/' is required. The root "/" already ends in its slash, hence its
    // own case.
    std::string_view r(real), base(real_root);
    // The file must lie inside the root once every link is resolved.
    if (!(r.size() > base.size() && r.starts_with(base) && (base == "/" || r[base.size()] == '/'))) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(real, ec)) return std::nullopt;
    std::ifstream in(real, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // For an empty file this sets the fail bit of ss, not of in, so the file still counts as
    // found.
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(ss).str();
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
  };
}

Environment::Environment(Loader loader) : loader_(std::move(loader)) {}
Environment::~Environment() = default;

void Environment::add_global(std::string name, Value value) { globals_[std::move(name)] = std::move(value); }

void Environment::add_filter(std::string name, Filter filter) { filters_[std::move(name)] = std::move(filter); }

const Value* Environment::global(std::string_view name) const {
  if (globals_.empty()) return nullptr;
  auto it = globals_.find(name);
  return it == globals_.end() ? nullptr : &it->second;
}

const Filter* Environment::filter(std::string_view name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : &it->second;
}

TResult<std::shared_ptr<const Template>> Environment::compile(std::string_view name, std::string_view source) const {
  return parse_template(*this, name, source);
}

TResult<std::shared_ptr<const Template>> Environment::load(std::string_view name) const {
  {
    // The lock ends with this block, so reading and parsing do not hold up other threads, and a
    // loader that itself calls load does not deadlock.
    std::lock_guard lock(mutex_);
    auto it = cache_.find(std::string(name));
    if (it != cache_.end()) return it->second;
  }
  if (!acceptable_name(name))
    return template_fail(TemplateError::Kind::NotFound, fmt::format("template name '{}' is not allowed", name));
  std::optional<std::string> source;
  if (loader_) source = loader_(name);
  if (!source) return template_fail(TemplateError::Kind::NotFound, fmt::format("template '{}' not found", name));
  // Only successes reach the cache; a name that failed is looked up and parsed again on the next
  // call.
  auto t = parse_template(*this, name, *source);
  if (!t) return t;
  std::lock_guard lock(mutex_);
  // Another thread may have compiled it meanwhile; keep the first.
  auto [it, fresh] = cache_.emplace(std::string(name), *t);
  return it->second;
}

TResult<std::shared_ptr<const Template>> Environment::get_template(std::string_view name) const { return load(name); }

TResult<std::string> Environment::render(const std::shared_ptr<const Template>& t, const Value& context) const {
  return render_template(*this, t, context);
}

TResult<std::string> Environment::render(std::string_view name, const Value& context) const {
  auto t = load(name);
  if (!t) return tl::unexpected(t.error());
  return render_template(*this, *t, context);
}

}  // namespace skav::templating
