// `hook new`: a working persistent-mode skeleton in Python, JavaScript or
// shell, its manifest, and a fixture (input page and expected output) to
// test it with; for a Pandoc hook also an identity Lua filter. Every
// skeleton answers the handshake, a probe with a probe answer, and each
// request with its payload unchanged, so `hook test` passes out of the box.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "config/composition.hpp"

namespace skav::hooks::authoring {

enum class HookLanguage { Py, Js, Sh };
enum class ScaffoldEcosystem { Pandoc, Mdbook, Remark };

std::string_view to_string(HookLanguage l);  // also the file extension
std::string_view to_string(ScaffoldEcosystem e);

struct ScaffoldResult {
  std::string hook_file;
  std::string manifest_file;
  std::string fixture_input;
  std::string fixture_expected;
};
constexpr auto json_shape(json::Of<ScaffoldResult>) {
  using R = ScaffoldResult;
  return json::record<R>(
      "ScaffoldResult", json::field("hook_file", &R::hook_file), json::field("manifest_file", &R::manifest_file),
      json::field("fixture_input", &R::fixture_input), json::field("fixture_expected", &R::fixture_expected));
}

// Renders page Markdown to the HTML a post-render hook receives; the caller
// passes the page renderer, which lives above this module.
using RenderHtml = std::function<Result<std::string>(std::string_view markdown)>;

// The sample page every new fixture starts from.
extern const std::string_view kSampleFixture;

// The expected output of the sample fixture for a stage.
Result<std::string> sample_expected(config::HookStage stage, const RenderHtml& render_html);

Result<ScaffoldResult> scaffold_hook(const std::string& vault_root, config::HookStage stage, std::string_view name,
                                     HookLanguage language, std::optional<ScaffoldEcosystem> ecosystem, bool force,
                                     const RenderHtml& render_html);

// Writes filters/<name>.lua in the hook directory unless it exists.
Status write_pandoc_filter(const std::string& hook_dir, std::string_view name);

}  // namespace skav::hooks::authoring
