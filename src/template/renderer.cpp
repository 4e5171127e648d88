/*
 * Builds a theme's template environment and renders named templates through it, turning engine
 * failures and blank results into RenderError. build_env joins the loader, the globals and the
 * filters; render_in then finds a template, runs it and checks its output. The globals are
 * computed while the environment is built, so they stay fixed for as long as it lives.
 * TemplateRenderer either keeps one environment for all its renders or, with reload on, builds a
 * new one per call; graph_inline_ is read once in the constructor either way.
 */
#include "template/renderer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <cmath>

#include "base/html/html.hpp"
#include "base/text/text.hpp"
#include "config/humanise.hpp"
#include "config/theme.hpp"
#include "template/builtin_themes.hpp"

namespace skav::templating {

namespace {

std::string installed_dir(const std::string& vault_root, const std::string& theme) {
  return vault_root + "/.skav/themes/" + theme;
}

// Read like the theme's templates, so that a theme.toml linked to a file
// outside the theme is never read.
std::optional<std::string> installed_manifest_text(const std::string& vault_root, const std::string& theme) {
  // A directory named "default" in the vault is ignored here just as it is by build_env, so
  // manifest and templates come from the same place.
  if (theme == "default") return std::nullopt;
  return directory_loader(installed_dir(vault_root, theme))("theme.toml");
}

std::optional<std::string> bundled_manifest_text(const std::string& theme) {
  auto t = builtin_text(theme + "/theme.toml");
  if (!t) return std::nullopt;
  return std::string(*t);
}

// Tries manifests from most to least specific. An installed theme.toml that fails validation does
// not stop the search: the built-in theme of the same name is asked next, then the built-in
// default, and "docked" is the last resort.
std::string placement(const std::string& vault_root, const std::string& theme) {
  if (auto text = installed_manifest_text(vault_root, theme)) {
    auto m = config::ThemeManifest::parse_and_validate(*text);
    if (m) return config::graph_placement(&*m);
  }
  for (const std::string& name : {theme, std::string("default")}) {
    auto m = load_builtin_manifest(name);
    // Two tests are needed: the first is for a load that failed, the second for a load that worked
    // but found no manifest. Both move on to the next name.
    if (m && *m) return config::graph_placement(&**m);
  }
  return "docked";
}

}  // namespace

// An empty name or a line of 0 means the engine gave no position. Those fields stay unset, so the
// text forms below leave them out instead of printing ":0".
RenderError RenderError::from_engine(const TemplateError& e) {
  RenderError r;
  r.detail = e.message();
  if (!e.name().empty()) r.template_name = e.name();
  if (e.line() != 0) r.line = e.line();
  return r;
}

RenderError RenderError::empty_output(std::string_view name) {
  return RenderError{fmt::format("template '{}' produced empty output", name), std::string(name), std::nullopt};
}

// A line is shown only along with a template name: "page.html" and 12 give "page.html:12", while a
// line without a name still gives "unknown".
std::string RenderError::to_text(std::string_view label) const {
  std::string location = "unknown";
  if (template_name) location = line ? fmt::format("{}:{}", *template_name, *line) : *template_name;
  return fmt::format("error: template {}: {} (rendering '{}')", location, detail, label);
}

std::string RenderError::display() const {
  if (template_name && line) return fmt::format("{}:{}: {}", *template_name, *line, detail);
  if (template_name) return fmt::format("{}: {}", *template_name, detail);
  return detail;
}

// The page is built without any template, so it can be shown even when the theme itself is what
// fails. Name and detail are escaped because they can carry markup; the line is a number and needs
// no escaping. In the format string the doubled braces of the CSS come out as single ones, and the
// two "{}" take meta and body, in that order.
std::string RenderError::to_html_page() const {
  std::string meta;
  if (template_name) {
    meta = "<span class=\"label\">Template:</span> <span class=\"value\">";
    html::append_html_escaped(meta, *template_name);
    meta += "</span>";
    if (line) meta += fmt::format(" <span class=\"label\">Line:</span> <span class=\"value\">{}</span>", *line);
  }
  std::string body;
  html::append_html_escaped(body, detail);
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Template Error — skav</title>
<style>
body {{ margin: 0; padding: 2rem 1rem; background: #1a1b26; color: #a9b1d6; font-family: ui-monospace, "Cascadia Code", "Source Code Pro", Menlo, monospace; }}
.error-box {{ max-width: 720px; margin: 0 auto; padding: 1.5rem 2rem; background: #24283b; border-left: 4px solid #f7768e; }}
h1 {{ margin: 0 0 1rem; font-size: 1.4rem; color: #f7768e; }}
.meta {{ margin-bottom: 1rem; }}
.meta .label {{ opacity: 0.75; }}
pre {{ margin: 0; white-space: pre-wrap; word-break: break-word; }}
</style>
</head>
<body>
<div class="error-box">
<h1>Template Error</h1>
<div class="meta">{}</div>
<pre>{}</pre>
</div>
</body>
</html>
)",
                     meta, body);
}

std::unique_ptr<Environment> build_env(const std::string& vault_root, const std::string& theme) {
  Loader installed = theme == "default" ? Loader() : directory_loader(installed_dir(vault_root, theme));
  // The loader and the theme name are captured by value because the environment keeps calling this
  // lambda after build_env has returned. The default theme's empty Loader tests false and is
  // skipped.
  auto env = std::make_unique<Environment>([installed, theme](std::string_view name) -> std::optional<std::string> {
    if (installed) {
      if (auto t = installed(name)) return t;
    }
    // The fallback works per template name, so a theme that supplies just page.html still gets
    // base.html from the default theme.
    for (const std::string& from : {theme, std::string("default")}) {
      if (auto t = builtin_text(from + "/" + std::string(name))) return std::string(*t);
    }
    return std::nullopt;
  });
  env->add_global("graph_placement", Value(placement(vault_root, theme)));
  env->add_filter("humanise_days", [](const Value& v, std::span<const Value>) -> TResult<Value> {
    // A float counts when it holds a whole number that fits (the cast of
    // one that does not is undefined).
    const double d = v.kind() == Value::Kind::Float ? v.as_double() : 0;
    // 3 and 3.0 pass, 2.5 and true do not. The upper bound is exclusive because 2^63 is one more
    // than an int64 can hold, while -2^63 is exactly its minimum. NaN fails the range comparisons.
    bool integral = v.kind() == Value::Kind::Int ||
                    (v.kind() == Value::Kind::Float && d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d));
    if (!integral) return template_fail(TemplateError::Kind::InvalidOperation, "humanise_days expects an integer");
    auto days = v.kind() == Value::Kind::Int ? v.as_int() : static_cast<std::int64_t>(d);
    return Value(config::humanise_days(days));
  });
  env->add_filter("pluralize", [](const Value& v, std::span<const Value>) -> TResult<Value> {
    // Numbers are compared with 1, and lists and maps go by their size, so 1, true and a one-item
    // list give "" while 0, 2 and an empty list give "s". Any other kind, a string included, gives
    // "s".
    bool one = v.is_number() ? v.as_double() == 1 : (v.is_list() || v.is_map()) && v.size() == 1;
    return Value(std::string(one ? "" : "s"));
  });
  // A slug or folder as a link's path: what would end or change it ("?",
  // "#", "%", spaces) percent-encoded, as the pages' own links write it.
  env->add_filter("urlpath", [](const Value& v, std::span<const Value>) -> TResult<Value> {
    // None needs its own case: to_str would turn it into the word "None" and put that in the link.
    return Value(html::encode_slug(v.is_undefined() || v.is_none() ? std::string() : v.to_str()));
  });
  env->add_global("spa_enabled",
                  Value(config::spa_enabled(installed_manifest_text(vault_root, theme), bundled_manifest_text(theme))));
  return env;
}

TemplateRenderer::TemplateRenderer(std::string vault_root, std::string theme, bool reload)
    : vault_root_(std::move(vault_root)), theme_(std::move(theme)), reload_(reload) {
  // The members are passed here, not the parameters, which have been moved from by now.
  env_ = build_env(vault_root_, theme_);
  graph_inline_ = config::graph_inline(installed_manifest_text(vault_root_, theme_), bundled_manifest_text(theme_));
}

// Follows the loader's order without loading or parsing anything, so a template with a syntax
// error is still listed at the place it was found.
std::string TemplateRenderer::resolution_report(const std::string& vault_root, const std::string& theme) {
  std::string out;
  for (std::string_view name : kPageTemplates) {
    struct stat st;
    std::string disk = installed_dir(vault_root, theme) + "/" + std::string(name);
    if (theme != "default" && ::stat(disk.c_str(), &st) == 0) {
      out += fmt::format("  theme: {} <- .skav/themes/{}/{} (disk)\n", name, theme, name);
    } else if (builtin_text(theme + "/" + std::string(name))) {
      out += fmt::format("  theme: {} <- bundled:{}/{} (bundled)\n", name, theme, name);
    } else {
      out += fmt::format("  theme: {} <- bundled:default/{} (fallback)\n", name, name);
    }
  }
  return out;
}

RenderResult<std::string> TemplateRenderer::render(std::string_view name, const json::Value& context) const {
  // The converted value points into `context`, which the caller's reference keeps alive until the
  // render returns.
  return render(name, Value::from_json(context));
}

RenderResult<std::string> render_in(const Environment& env, std::string_view name, const Value& context) {
  auto t = env.get_template(name);
  if (!t) return tl::unexpected(RenderError::from_engine(t.error()));
  auto out = env.render(*t, context);
  if (!out) return tl::unexpected(RenderError::from_engine(out.error()));
  if (text::trim_white_space(*out).empty()) return tl::unexpected(RenderError::empty_output(name));
  return std::move(*out);
}

// With reload on, the environment lives for this one call, so edits to templates and to the
// manifest globals show up in the next render. The result is an owned string and outlives it.
RenderResult<std::string> TemplateRenderer::render(std::string_view name, const Value& context) const {
  if (!reload_) return render_in(*env_, name, context);
  const auto fresh = build_env(vault_root_, theme_);
  return render_in(*fresh, name, context);
}

}  // namespace skav::templating
