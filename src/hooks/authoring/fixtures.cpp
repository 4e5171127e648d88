/*
 * Runs a vault hook on stored fixture files and compares its output with a golden, or writes that
 * golden anew. A hook name is resolved to a HookFile, whose name and stage then decide the fixture
 * paths, the payload sent and the form of the output. test_hook and create_fixture chain these
 * steps, and both go through run_fixture, which starts a fresh process with spawn_hook on each
 * call. Nothing is kept between calls except the files on disk.
 */
#include "hooks/authoring/fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "config/hook_manifest.hpp"
#include "hooks/ast/json.hpp"
#include "hooks/ast/parse.hpp"
#include "hooks/persistent/persistent_hook.hpp"

namespace skav::hooks::authoring {

namespace {

// Splits at each line feed and keeps the empty piece after a final one: "a\n" gives "a" and "",
// while "a" gives just "a". That is how diff_lines can show a missing newline at the end. Empty
// text gives one empty piece. The views point into `text`, so its owner must outlive the result.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto lf = text.find('\n');
    out.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace

// expected_name in scaffold.cpp holds the same mapping; the two must agree, or test_hook will not
// find a scaffolded golden.
std::string_view golden_file_name(config::HookStage stage) {
  switch (stage) {
    case config::HookStage::PreParse: return "expected.md";
    case config::HookStage::Transform: return "expected.json";
    case config::HookStage::PostRender: return "expected.html";
  }
  return "expected.md";
}

Result<HookFile> find_hook(const std::string& vault_root, std::string_view name) {
  for (const auto stage : {config::HookStage::PreParse, config::HookStage::Transform, config::HookStage::PostRender}) {
    const std::string dir = fmt::format("{}/.skav/hooks/{}.d", vault_root, config::to_string(stage));
    // A stage without a directory is passed over, so a vault needs only the stage directories it
    // uses.
    if (!fs::is_dir(dir)) continue;
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overloads a listing failure ends the loop and leaves `ec` set; the check
    // after the loop keeps a partial listing from passing as complete.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return fail(Error(ec.message()).context(fmt::format("reading stage dir {}", dir)));
    std::sort(names.begin(), names.end());
    for (const auto& file : names) {
      // The split is at the last dot: "wrap.py" gives stem "wrap" and extension "py", while
      // "wrap.py.toml" has extension "toml" and is skipped below. A name with no dot, or only a
      // leading one, has no stem to match.
      const auto dot = file.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      const std::string_view stem(file.data(), dot), ext(file.data() + dot + 1);
      if (ext == "toml" || !text::is_valid_utf8(file)) continue;
      if (stem != name) continue;
      HookFile hook{std::string(name), dir + "/" + file, std::nullopt, stage};
      // The manifest named after the whole file wins: for wrap.py, wrap.py.toml is tried before
      // wrap.toml. With neither, the field stays empty and run_fixture uses the default timeout.
      if (const auto m = hook.path + ".toml"; fs::is_regular_file(m)) hook.manifest = m;
      else if (const auto m2 = dir + "/" + std::string(stem) + ".toml"; fs::is_regular_file(m2)) hook.manifest = m2;
      return hook;
    }
  }
  return fail(fmt::format("no hook named '{}' under .skav/hooks/{{pre-parse,transform,post-render}}.d/", name));
}

// Only builds the paths and checks nothing on disk. The directory depends on the hook's name
// alone, not on its stage.
FixturePaths fixture_paths(const std::string& vault_root, const HookFile& hook) {
  const std::string dir = fmt::format("{}/tests/hook-fixtures/{}", vault_root, hook.name);
  return {dir + "/input.md", fmt::format("{}/{}", dir, golden_file_name(hook.stage))};
}

// `vault_root` must be in canonical form without a trailing slash, because the resolved page path
// is compared with it as text.
Result<std::string> fixture_page_path(const std::string& vault_root, std::string_view page) {
  for (const std::string& candidate :
       {vault_root + "/" + std::string(page), vault_root + "/" + std::string(page) + ".md"}) {
    if (!fs::is_regular_file(candidate)) continue;
    // The page must be a file of the vault, not a way out of it through
    // ".." or a symbolic link.
    std::error_code ec;
    const auto real = std::filesystem::canonical(candidate, ec).string();
    // The slash belongs to the prefix, so with root "/v" a file under "/v2" does not match. An
    // outside candidate ends the search; the ".md" form is not tried after it.
    if (ec || !real.starts_with(vault_root + "/"))
      return fail(fmt::format("page '{}' is outside the vault {}", page, vault_root));
    return candidate;
  }
  return fail(fmt::format("page '{}' not found under {}", page, vault_root));
}

// Lines are paired by index and never realigned. For expected "a\nb" and actual "x\na\nb" the
// pairs a/x and b/a both differ, and "+ b" is left over.
std::string diff_lines(std::string_view expected, std::string_view actual) {
  std::string out = "--- expected\n+++ actual\n";
  const auto e = pieces(expected), a = pieces(actual);
  const std::size_t common = std::min(e.size(), a.size());
  bool differed = false;
  for (std::size_t i = 0; i < common; ++i) {
    if (e[i] == a[i]) {
      if (!differed) fmt::format_to(std::back_inserter(out), "  {}\n", e[i]);
      continue;
    }
    differed = true;
    fmt::format_to(std::back_inserter(out), "- {}\n+ {}\n", e[i], a[i]);
  }
  // At most one of these two loops prints, since `common` equals the size of at least one side.
  for (std::size_t i = common; i < e.size(); ++i) fmt::format_to(std::back_inserter(out), "- {}\n", e[i]);
  for (std::size_t i = common; i < a.size(); ++i) fmt::format_to(std::back_inserter(out), "+ {}\n", a[i]);
  return out;
}

Result<std::unique_ptr<persistent::PersistentHook>> spawn_hook(const HookFile& hook) {
  using namespace std::chrono_literals;
  proc::Command command(hook.path);
  const auto slash = hook.path.rfind('/');
  // "/v/wrap.py" runs in "/v", "/wrap.py" in "/" (the slash is kept, as an empty path would name
  // no directory), and a bare file name in ".".
  command.cwd(slash == std::string::npos ? "." : hook.path.substr(0, slash == 0 ? 1 : slash));
  auto spawned = persistent::PersistentHook::spawn(std::move(command), hook.name, hook.stage, 5s, 1s);
  if (!spawned) return fail(spawned.error().to_error().context("spawning persistent hook " + hook.path));
  return std::move(*spawned);
}

Result<std::string> run_fixture(const HookFile& hook, std::string_view input, const RenderHtml& render_html) {
  json::Value payload;
  switch (hook.stage) {
    case config::HookStage::PreParse: payload = json::Value(std::string(input)); break;
    case config::HookStage::Transform: payload = ast::to_value(ast::parse_page(input)); break;
    case config::HookStage::PostRender: {
      if (!render_html) return fail("post-render fixtures need the page renderer");
      auto html = render_html(input);
      if (!html) return fail(std::move(html.error()));
      payload = json::Value(std::move(*html));
      break;
    }
  }
  // The run gets the time the hook's manifest asks for, as in a build: a
  // hook that starts a tool per page (pandoc takes a few hundred
  // milliseconds) declares more than the default.
  std::uint64_t run_deadline_ms = config::LoadedManifest{}.timeout_ms;
  // The manifest is read before the process starts, so one that fails to load launches nothing. If
  // the loader succeeds but yields no manifest, the default timeout stays.
  if (hook.manifest) {
    auto manifest = config::load_hook_manifest(*hook.manifest);
    if (!manifest) return fail(manifest.error().to_error());
    if (*manifest) run_deadline_ms = (*manifest)->timeout_ms;
  }
  auto spawned = spawn_hook(hook);
  if (!spawned) return fail(std::move(spawned.error()));
  auto& live = **spawned;
  // The init exchange must succeed before the run is sent.
  if (auto init = live.init(json::Value(json::Value::Object{}), 100); !init)
    return fail(init.error().to_error().context("init exchange with hook"));
  auto reply = live.run("fixture-input", json::Value(json::Value::Object{}), std::move(payload), run_deadline_ms);
  if (!reply) return fail(reply.error().to_error().context("run exchange with hook"));
  if (std::holds_alternative<persistent::ProbeResult>(*reply))
    return fail("hook returned probe_result in response to run message");
  if (const auto* e = std::get_if<persistent::ErrorMessage>(&*reply))
    return fail(Error(e->reason).context("run exchange with hook"));
  // `result` points into the local `reply`, so it can still be read after the process is shut
  // down. The shutdown status is discarded, as the output is already in hand.
  const auto* result = std::get_if<persistent::ResultMessage>(&*reply);
  (void)live.shutdown();
  // The final newline is part of the golden, which is compared byte for byte; sample_expected ends
  // its transform golden the same way.
  if (hook.stage == config::HookStage::Transform) {
    auto text = json::to_pretty(result->payload);
    if (!text) return fail(text.error().message());
    return *text + "\n";
  }
  // The other two stages exchange text, so any other JSON type is an error that shows the payload
  // received.
  if (!result->payload.is_string()) {
    auto shown = json::to_compact(result->payload);
    return fail(fmt::format("expected string payload from {} hook, got: {}", config::to_string(hook.stage),
                            shown ? *shown : std::string("?")));
  }
  return result->payload.as_string();
}

Result<HookTestOutcome> test_hook(const std::string& vault_root, std::string_view name, bool update,
                                  const RenderHtml& render_html) {
  auto hook = find_hook(vault_root, name);
  if (!hook) return fail(std::move(hook.error()));
  const auto paths = fixture_paths(vault_root, *hook);
  const std::string dir = paths.input.substr(0, paths.input.rfind('/'));
  if (!fs::is_dir(dir))
    return fail(
        fmt::format("fixture directory missing: {} (run `skav hook new` or `skav hook fixture --from <page> "
                    "--hook {}`)",
                    dir, name));
  auto input = fs::read_text_file(paths.input);
  if (!input) return fail(std::move(input.error()).context("reading fixture input " + paths.input));
  auto output = run_fixture(*hook, *input, render_html);
  if (!output) return fail(std::move(output.error()));
  // An update writes the golden without reading the old one, so it also works when none exists
  // yet.
  if (update) {
    if (auto st = fs::write_file_atomic(paths.expected, *output); !st)
      return fail(std::move(st.error()).context("writing golden " + paths.expected));
    return HookTestOutcome{Updated{paths.expected}};
  }
  auto golden = fs::read_text_file(paths.expected);
  if (!golden) return fail(std::move(golden.error()).context("reading golden " + paths.expected));
  if (*golden == *output) return HookTestOutcome{Pass{}};
  // The diff must be built before both strings are moved into the Mismatch.
  std::string diff = diff_lines(*golden, *output);
  return HookTestOutcome{Mismatch{std::move(*output), std::move(*golden), std::move(diff)}};
}

// Replaces an existing input and golden of the hook without asking, unlike scaffold_hook.
Result<FixturePaths> create_fixture(const std::string& vault_root, std::string_view page, std::string_view hook_name,
                                    const RenderHtml& render_html) {
  auto hook = find_hook(vault_root, hook_name);
  if (!hook) return fail(std::move(hook.error()));
  auto page_path = fixture_page_path(vault_root, page);
  if (!page_path) return fail(std::move(page_path.error()));
  auto text = fs::read_text_file(*page_path);
  if (!text) return fail(std::move(text.error()).context("reading vault page " + *page_path));
  const auto paths = fixture_paths(vault_root, *hook);
  const std::string dir = paths.input.substr(0, paths.input.rfind('/'));
  if (auto st = fs::create_dirs(dir); !st) return fail(std::move(st.error()).context("creating fixture dir " + dir));
  // The input is stored before the hook runs, so after a failed run it stays on disk and the
  // golden is not written.
  if (auto st = fs::write_file_atomic(paths.input, *text); !st)
    return fail(std::move(st.error()).context("writing fixture input " + paths.input));
  auto output = run_fixture(*hook, *text, render_html);
  if (!output) return fail(std::move(output.error()));
  if (auto st = fs::write_file_atomic(paths.expected, *output); !st)
    return fail(std::move(st.error()).context("writing fixture golden " + paths.expected));
  return paths;
}

}  // namespace skav::hooks::authoring
