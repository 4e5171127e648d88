// The hook test harness: finding a vault hook by name, the fixture files of
// a hook, and the line diff that `hook test` shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/composition.hpp"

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

}  // namespace skav::hooks::authoring
