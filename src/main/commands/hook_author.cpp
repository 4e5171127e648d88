// `hook new`, `hook test`, `hook fixture` and `hook watch`: scaffolding a
// render-pipeline hook, checking it against its fixture, capturing a page as
// a fixture, and re-running it on every save.
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/output.hpp"
#include "hooks/authoring/fixtures.hpp"
#include "hooks/authoring/scaffold.hpp"
#include "hooks/authoring/watch.hpp"
#include "main/commands/hook.hpp"
#include "main/commands/hook_handlers.hpp"
#include "main/commands/vault_front.hpp"
#include "render/render.hpp"

namespace skav::main {

namespace {

// Maps by name, so the two enums may order their values differently as far as this function is
// concerned. cmd_hook_coverage converts the same type with a cast through int and does depend on
// equal numbering, so a change to either enum has to keep both conversions right.
config::HookStage to_config(HookStage s) {
  switch (s) {
    case HookStage::PreParse: return config::HookStage::PreParse;
    case HookStage::Transform: return config::HookStage::Transform;
    case HookStage::PostRender: return config::HookStage::PostRender;
  }
  // The switch returns for each listed stage; this line is reached only by a value outside them,
  // and gives the function a result on that path too.
  return config::HookStage::Transform;
}

hooks::authoring::HookLanguage to_language(HookLang l) {
  switch (l) {
    case HookLang::Py: return hooks::authoring::HookLanguage::Py;
    case HookLang::Js: return hooks::authoring::HookLanguage::Js;
    case HookLang::Sh: return hooks::authoring::HookLanguage::Sh;
  }
  return hooks::authoring::HookLanguage::Py;
}

// Called only when an ecosystem was chosen. The Pandoc fallback at the end is for values outside
// the enum and does not stand for a missing choice.
hooks::authoring::ScaffoldEcosystem to_ecosystem(EcosystemAdapter e) {
  switch (e) {
    case EcosystemAdapter::Pandoc: return hooks::authoring::ScaffoldEcosystem::Pandoc;
    case EcosystemAdapter::Mdbook: return hooks::authoring::ScaffoldEcosystem::Mdbook;
    case EcosystemAdapter::Remark: return hooks::authoring::ScaffoldEcosystem::Remark;
  }
  return hooks::authoring::ScaffoldEcosystem::Pandoc;
}

}  // namespace

hooks::authoring::RenderHtml post_render_html() {
  // As a post-render hook sees a page: no known pages, links to index.html.
  return [](std::string_view markdown) -> Result<std::string> {
    // The lambda captures nothing, so it can be kept and called after this function returns.
    // Scaffolding, testing and capturing all get this same renderer, so a golden and the output
    // later compared with it start from HTML made in the same way.
    return render::render_page_html(markdown, render::PageLinks{}, "", "index.html");
  };
}

// Resolves the vault first, so a missing vault fails before anything is scaffolded; then converts
// the arguments, writes the scaffold and reports the paths.
Status cmd_hook_new(const GlobalOptions& cli, OutputMode mode, const cmd::hook::New& args) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  const config::HookStage stage = to_config(args.stage);
  // A missing ecosystem is handed on as nullopt rather than converted, so the scaffolder can tell
  // it from a chosen adapter.
  auto made = hooks::authoring::scaffold_hook(
      *root, stage, args.name, to_language(args.lang),
      args.ecosystem ? std::optional(to_ecosystem(*args.ecosystem)) : std::nullopt, args.force, post_render_html());
  if (!made) return fail(std::move(made.error()));
  // Returns before the readable summary, so in this mode standard output holds just the JSON text
  // and a closing newline.
  if (mode == OutputMode::Json) {
    auto text = json::to_pretty(*made);
    if (!text) return fail(text.error().message());
    write_stdout(*text + "\n");
    return {};
  }
  // The name is passed twice because the placeholders are filled in order: seven of them, with the
  // first and the last both taking the name.
  write_stdout(
      fmt::format("Scaffolded hook '{}' ({}):\n  hook:     {}\n  manifest: {}\n  input:    {}\n"
                  "  expected: {}\n\nRun `skav hook test {}` to verify the scaffold.\n",
                  args.name, config::to_string(stage), made->hook_file, made->manifest_file, made->fixture_input,
                  made->fixture_expected, args.name));
  return {};
}

namespace {

// Prints a fixture outcome as `hook test` does; true when it passed.
bool print_outcome(std::string_view name, const hooks::authoring::HookTestOutcome& outcome) {
  // get_if gives null unless the outcome holds that alternative, so the tests work as a chain. A
  // rewritten golden counts as a pass, since nothing was compared in that case.
  if (const auto* updated = std::get_if<hooks::authoring::Updated>(&outcome)) {
    write_stdout(fmt::format("updated golden: {}\n", updated->golden));
    return true;
  }
  if (const auto* mismatch = std::get_if<hooks::authoring::Mismatch>(&outcome)) {
    write_stderr(fmt::format("FAIL: hook '{}' output diverges from golden\n", name));
    // The diff is written as it stands, with no newline added. It goes to standard error with the
    // FAIL line, which keeps standard output for passing results.
    write_stderr(mismatch->diff);
    return false;
  }
  // Whatever is neither Updated nor Mismatch is reported as a match, so a new kind of failing
  // outcome needs its own branch above this line.
  write_stdout(fmt::format("ok: hook '{}' matches golden\n", name));
  return true;
}

}  // namespace

// There are two ways to fail: test_hook returning an error, which is passed on with its message,
// and a completed run whose output differs from the golden.
Status cmd_hook_test(const GlobalOptions& cli, const cmd::hook::Test& args) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  auto outcome = hooks::authoring::test_hook(*root, args.name, args.update, post_render_html());
  if (!outcome) return fail(std::move(outcome.error()));
  // print_outcome has already shown the diff, so this error carries only the failure kind, which
  // still makes the status non-zero.
  if (!print_outcome(args.name, *outcome)) return fail(Error::reported(ErrorKind::Failure));
  return {};
}

// Prints the banner before handing control to watch_loop, whose status becomes the command's own.
// The callback then reports each event as the loop delivers it.
Status cmd_hook_watch(const GlobalOptions& cli, const cmd::hook::Watch& args) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  write_stdout(fmt::format("Watching hook '{}' (Ctrl-C to stop)\n", args.name));
  namespace ev = hooks::authoring::watch_event;
  return hooks::authoring::watch_loop(*root, args.name, hooks::authoring::WatchOptions{},
                                      [&](const hooks::authoring::WatchEvent& event) {
                                        std::visit(
                                            [&](const auto& e) {
                                              using E = std::decay_t<decltype(e)>;
                                              // The watcher's own notices go to standard output
                                              // with a `[skav]` prefix, while Message text goes
                                              // unchanged to standard error, so the two can be
                                              // redirected apart. Unlike cmd_hook there is no
                                              // closing static_assert: an event type without a
                                              // branch compiles and prints nothing.
                                              if constexpr (std::is_same_v<E, ev::Spawned>)
                                                write_stdout("[skav] hook spawned\n");
                                              else if constexpr (std::is_same_v<E, ev::Restarting>)
                                                write_stdout("[skav] change detected, restarting\n");
                                              else if constexpr (std::is_same_v<E, ev::Message>) write_stderr(e.text);
                                              else if constexpr (std::is_same_v<E, ev::Stopped>)
                                                write_stdout("[skav] watcher stopped\n");
                                            },
                                            event);
                                      });
}

// Takes no output mode, so the paths are printed as plain text in every mode.
Status cmd_hook_fixture(const GlobalOptions& cli, const cmd::hook::Fixture& args) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  // The page comes before the hook name. Both are strings, so the compiler would not notice if
  // they were swapped.
  auto paths = hooks::authoring::create_fixture(*root, args.from, args.hook, post_render_html());
  if (!paths) return fail(std::move(paths.error()));
  write_stdout(fmt::format("captured fixture for hook '{}' from page '{}':\n  input:    {}\n  expected: {}\n",
                           args.hook, args.from, paths->input, paths->expected));
  return {};
}

}  // namespace skav::main
