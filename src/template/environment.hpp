// The template engine: Jinja-style templates found by name through a
// loader callback, compiled once per environment and rendered against a
// context value.
//
// Templates whose name ends in .html, .htm or .xml (after dropping one
// .j2, .jinja2 or .jinja) escape what their expressions write; the `safe`
// filter is the only way around it. Missing values print as empty, iterate
// as empty and test false; reaching into one is an error.
//
// After setup (add_global, add_filter) an environment is read-only and may
// be shared by any number of threads: compiled templates are cached under a
// lock and shared.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json/value.hpp"
#include "template/error.hpp"
#include "template/value.hpp"

namespace skav::templating {

struct Template;

// The source of a template name, or nullopt when there is none.
using Loader = std::function<std::optional<std::string>(std::string_view name)>;

// A filter registered by the program: the value left of the bar and the
// arguments in parentheses. A failure's place is filled in by the engine.
using Filter = std::function<TResult<Value>(const Value& input, std::span<const Value> args)>;

// Limits against hostile templates.
inline constexpr std::size_t kMaxCallDepth = 64;        // include, extends, import, macro calls
inline constexpr std::int64_t kMaxRangeItems = 100000;  // one range() call

// Whether a template of this name escapes its output.
bool autoescape_for(std::string_view name);
// Whether a loader may be asked for this name: no "..", no leading "/",
// no "\" and no NUL.
bool acceptable_name(std::string_view name);

// A loader over one directory: reads <root>/<name> as UTF-8 text, and
// finds nothing for a name that is not acceptable, a file whose real path
// lies outside the root (a symbolic link out of it), or bytes that are not
// valid UTF-8.
Loader directory_loader(std::string root);

class Environment {
 public:
  explicit Environment(Loader loader = {});
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Setup, before rendering. A global's value must own its data (no value
  // borrowed from JSON that dies first).
  void add_global(std::string name, Value value);
  void add_filter(std::string name, Filter filter);

  // The compiled template of that name, from the cache or the loader.
  TResult<std::shared_ptr<const Template>> get_template(std::string_view name) const;
  // Compiles a source under a name without consulting the loader or the
  // cache; the name decides escaping and appears in errors.
  TResult<std::shared_ptr<const Template>> compile(std::string_view name, std::string_view source) const;

  // Renders a template; the context is a map value (anything else counts
  // as an empty context).
  TResult<std::string> render(std::string_view name, const Value& context) const;
  TResult<std::string> render(std::string_view name, const json::Value& context) const {
    return render(name, Value::from_json(context));
  }
  TResult<std::string> render(const std::shared_ptr<const Template>& t, const Value& context) const;

  // For the renderer.
  const Value* global(std::string_view name) const;
  const Filter* filter(std::string_view name) const;
  TResult<std::shared_ptr<const Template>> load(std::string_view name) const;

 private:
  Loader loader_;
  std::map<std::string, Value, std::less<>> globals_;
  std::map<std::string, Filter, std::less<>> filters_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Template>> cache_;
};

}  // namespace skav::templating
