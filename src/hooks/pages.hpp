// Pages as hook selectors see them (vault-relative path, frontmatter
// mapping, body after the frontmatter), and the selector a planned hook
// declares in its manifest. Shared by the dry run, the coverage report and
// the mixed-parser check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json/value.hpp"
#include "config/hook_manifest.hpp"
#include "hooks/composition.hpp"
#include "hooks/predicate.hpp"

namespace skav::hooks {

// The text after a leading frontmatter block (white space before it
// skipped), without the one line end that follows its closing "---"; the
// whole text when there is no block.
std::string_view strip_frontmatter(std::string_view text);

struct SelectorPage {
  std::string path;  // vault-relative, as the walk records it
  json::Value frontmatter;
  std::string text;  // the whole page; body() is a view into it
  std::size_t body_offset = 0;
  std::string_view body() const { return std::string_view(text).substr(body_offset); }
  predicate::PageMatchInput input() const { return {path, frontmatter, body()}; }
};

// The pages among `rel_paths` that read as UTF-8 text below `vault_root`,
// in the given order; the others are left out without a message. Read on
// several threads.
std::vector<SelectorPage> read_selector_pages(const std::string& vault_root, const std::vector<std::string>& rel_paths);

// Paths in path order: component by component, bytes within a component.
bool path_less(std::string_view a, std::string_view b);

// `path` as text for every platform: "\" turned into "/", bytes that are
// not UTF-8 replaced by U+FFFD.
std::string slash_path_text(std::string_view path);
std::vector<std::string> slash_path_texts(const std::vector<std::string>& paths);

// The [select] table a planned hook's manifest declares: the default
// selection without a manifest path or when the file is gone; the loader's
// failure otherwise.
tl::expected<predicate::SelectSpec, config::ManifestError> hook_select_spec(const composition::PlannedHook& hook);

}  // namespace skav::hooks
