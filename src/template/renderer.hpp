// The page renderer of the static build and the web server: templates of
// the active theme, looked up per name in the installed theme
// (<vault>/.skav/themes/<theme>/, never for "default"), then the built-in
// theme of that name, then the built-in default theme.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "template/environment.hpp"

namespace skav::templating {

// The page templates, in the order of the resolution report.
inline constexpr std::array<std::string_view, 26> kPageTemplates = {"base.html",
                                                                    "index.html",
                                                                    "page.html",
                                                                    "editor.html",
                                                                    "folder.html",
                                                                    "login.html",
                                                                    "passkey_register.html",
                                                                    "recovery_show.html",
                                                                    "invite_accept.html",
                                                                    "admin_invite.html",
                                                                    "admin_permissions.html",
                                                                    "dashboard.html",
                                                                    "page_history.html",
                                                                    "vault_history.html",
                                                                    "vault_graph.html",
                                                                    "tag_cloud.html",
                                                                    "help.html",
                                                                    "access_denied.html",
                                                                    "not_found.html",
                                                                    "signed_out.html",
                                                                    "recover_account.html",
                                                                    "recovery_failed.html",
                                                                    "recovery_success.html",
                                                                    "owner_sign_in.html",
                                                                    "sign_in_link_used.html",
                                                                    "print.html"};

// One failed render, as the build prints it and the server shows it.
struct RenderError {
  std::string detail;  // the engine's full message, or the empty-output text
  std::optional<std::string> template_name;
  std::optional<std::size_t> line;

  static RenderError from_engine(const TemplateError& e);
  static RenderError empty_output(std::string_view name);

  // "error: template <location>: <detail> (rendering '<label>')".
  std::string to_text(std::string_view label) const;
  // "<template>:<line>: <detail>", "<template>: <detail>" or the detail.
  std::string display() const;
  // A complete HTML page describing the error.
  std::string to_html_page() const;
};

template <class T>
using RenderResult = tl::expected<T, RenderError>;

// The environment of one theme: the loader above, the globals
// graph_placement and spa_enabled, the filters humanise_days and
// pluralize (tojson is the engine's own).
std::unique_ptr<Environment> build_env(const std::string& vault_root, const std::string& theme);

// The render step over one environment: the template by name, rendered,
// and refused when it writes nothing but white space.
RenderResult<std::string> render_in(const Environment& env, std::string_view name, const Value& context);

class TemplateRenderer {
 public:
  // Never fails: unreadable files only change which file is used. With
  // `reload` every render builds a fresh environment (live theme editing).
  TemplateRenderer(std::string vault_root, std::string theme, bool reload);

  // One line per page template saying where it comes from, for a verbose
  // run to print on standard error.
  static std::string resolution_report(const std::string& vault_root, const std::string& theme);

  RenderResult<std::string> render(std::string_view name, const json::Value& context) const;
  // The same over a context of template values, which may borrow large
  // data (a site converted once for many pages).
  RenderResult<std::string> render(std::string_view name, const Value& context) const;

  bool graph_inline() const { return graph_inline_; }
  const std::string& theme() const { return theme_; }

 private:
  std::string vault_root_;
  std::string theme_;
  bool reload_;
  bool graph_inline_ = false;
  std::unique_ptr<Environment> env_;
};

}  // namespace skav::templating
