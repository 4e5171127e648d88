// The hook test harness: finding a vault hook by name, the fixture files of
// a hook, and the line diff that `hook test` shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "config/composition.hpp"
#include "hooks/authoring/scaffold.hpp"
#include "hooks/persistent/persistent_hook.hpp"

namespace skav::hooks::authoring {

struct HookFile {
  std::string name;
  std::string path;
  std::optional<std::string> manifest;
  config::HookStage stage = config::HookStage::Transform;
};

// The vault hook whose file stem is `name`: stages in order pre-parse,
// transform, post-render, and within a stage directory the entries in
// byte order of their names, so the answer never depends on the listing.
Result<HookFile> find_hook(const std::string& vault_root, std::string_view name);

// "expected.md", "expected.json" or "expected.html".
std::string_view golden_file_name(config::HookStage stage);

struct FixturePaths {
  std::string input;
  std::string expected;
};
FixturePaths fixture_paths(const std::string& vault_root, const HookFile& hook);

// The page file `hook fixture --from PAGE` reads: PAGE, then PAGE.md, under
// the vault root; a path that leaves the vault is refused.
Result<std::string> fixture_page_path(const std::string& vault_root, std::string_view page);

// "--- expected\n+++ actual\n", then the lines position by position: the
// equal ones until the first difference, every differing pair, the rest.
std::string diff_lines(std::string_view expected, std::string_view actual);

// The hook started as a persistent process for its stage, in its own
// directory, with a 5 s handshake deadline.
Result<std::unique_ptr<persistent::PersistentHook>> spawn_hook(const HookFile& hook);

// The hook's output for one fixture input: the hook is started as a
// persistent process, sent one init and one run, and shut down.
Result<std::string> run_fixture(const HookFile& hook, std::string_view input, const RenderHtml& render_html);

struct Pass {};
struct Updated {
  std::string golden;
};
struct Mismatch {
  std::string actual, expected, diff;
};
using HookTestOutcome = std::variant<Pass, Updated, Mismatch>;

Result<HookTestOutcome> test_hook(const std::string& vault_root, std::string_view name, bool update,
                                  const RenderHtml& render_html);

// `hook fixture --from PAGE --hook NAME`: the page becomes the fixture's
// input and the hook's output its golden.
Result<FixturePaths> create_fixture(const std::string& vault_root, std::string_view page, std::string_view hook_name,
                                    const RenderHtml& render_html);

}  // namespace skav::hooks::authoring
