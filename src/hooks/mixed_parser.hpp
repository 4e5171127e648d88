// The mixed-parser check: pages that an ecosystem adapter hook (Pandoc,
// mdBook, remark) selects although their parser is not the one the adapter
// expects; and HookFailureReport, the several-part diagnostic its findings
// (and hook failures) are shown with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "hooks/composition.hpp"
#include "hooks/predicate.hpp"
#include "types/page.hpp"

namespace skav::hooks {

class HookFailureReport {
 public:
  explicit HookFailureReport(std::string title) : title_(std::move(title)) {}
  HookFailureReport with_context(std::string line) &&;
  HookFailureReport with_detail(std::string line) &&;
  HookFailureReport with_likely_cause(std::string text) &&;
  HookFailureReport with_hint(std::string text) &&;

  // Verbosity 0: the title alone; 1 and above: with context, details,
  // likely cause and hint.
  std::string render(int verbosity) const;

 private:
  std::string title_;
  std::vector<std::string> context_;
  std::vector<std::string> details_;
  std::optional<std::string> likely_cause_;
  std::optional<std::string> hint_;
};

namespace composition {

// The parser an adapter ecosystem expects, or none outside the check.
std::optional<std::string_view> expected_parser(std::string_view ecosystem);

struct MixedParserPage {
  std::string parser;
  std::string path;  // vault-relative
  json::Value frontmatter;
  std::string body;
};

struct MixedParserHook {
  std::string name;
  std::string ecosystem;
  predicate::CompiledSelector selector;
  HookStage stage = HookStage::Transform;
};

struct MixedParserConflict {
  std::string page;
  std::string page_parser;
  std::string hook;
  std::string ecosystem;
  std::string expected_parser;
  HookStage stage = HookStage::Transform;
  friend bool operator==(const MixedParserConflict&, const MixedParserConflict&) = default;
};

// Sorted by page path (component by component), then stage text, then hook.
std::vector<MixedParserConflict> find_mixed_parser_conflicts(const std::vector<MixedParserPage>& pages,
                                                             const std::vector<MixedParserHook>& hooks);
HookFailureReport mixed_parser_report(const MixedParserConflict& conflict);
// Each report at verbosity 1, a line feed between them.
std::string render_mixed_parser_warnings(const std::vector<MixedParserConflict>& conflicts);

// The check's driver: plans the three stages, selects the adapter hooks,
// reads the vault's [parse] rules and every page named in `page_paths`
// (vault-relative; unreadable ones are passed over). Warnings for standard
// error (a failed plan, a selector that does not compile) go to `warnings`
// without line ends; a [parse] configuration that does not load is the
// error "failed to load [parse] config: <cause>".
Result<std::vector<MixedParserConflict>> check_mixed_parsers(const std::string& vault_root,
                                                             const std::optional<std::string>& theme_hooks_dir,
                                                             const std::vector<std::string>& page_paths,
                                                             std::vector<std::string>& warnings);
// The same over a load's records, each warning to `log`: what `build` and
// `ecosystem check` run.
Result<std::vector<MixedParserConflict>> mixed_parser_conflicts(const std::string& vault_root,
                                                                const std::optional<std::string>& theme_hooks_dir,
                                                                const std::vector<types::ParsedFile>& files,
                                                                const LogSink& log = {});

}  // namespace composition
}  // namespace skav::hooks
