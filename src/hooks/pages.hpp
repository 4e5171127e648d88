// Pages as hook selectors see them (vault-relative path, frontmatter
// mapping, body after the frontmatter), and the selector a planned hook
// declares in its manifest. Shared by the dry run, the coverage report and
// the mixed-parser check.
#pragma once

#include <functional>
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
  std::string text;  // the whole page; body() is a view into it
  std::size_t body_offset = 0;
  std::string_view body() const { return std::string_view(text).substr(body_offset); }
  // Parsed on first use, so pages that no selector's path tests accept
  // cost no YAML.
  const json::Value& frontmatter();

 private:
  std::optional<json::Value> frontmatter_;
};

// The four tests of CompiledSelector::matches in their order, the
// frontmatter parsed only when a predicate needs it.
bool page_matches(const predicate::CompiledSelector& selector, SelectorPage& page);

// Calls `visit` with the index and the page of each of `rel_paths` that
// reads as UTF-8 text below `vault_root`; the others are passed over without
// a message. Pages are read and visited on several threads, each page
// once, and live only during its call.
void for_each_selector_page(const std::string& vault_root, const std::vector<std::string>& rel_paths,
                            const std::function<void(std::size_t, SelectorPage&)>& visit);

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
