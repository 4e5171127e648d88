#include "check/rule_cache.hpp"

#include <cstdint>
#include <string_view>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/json.hpp"
#include "config/common.hpp"
#include "merkle/blake3.hpp"

namespace skav::check {

namespace {

// Raised whenever the file's shape or the key's inputs change meaning.
constexpr std::uint32_t kFormat = 1;
// Far above the findings of any real vault.
constexpr std::uint64_t kFileLimit = std::uint64_t{256} << 20;

struct StoredFindings {
  std::uint32_t format = 0;
  types::Hash32 key;
  std::vector<types::Diagnostic> diagnostics;
  std::vector<std::string> warnings;
};
constexpr auto json_shape(json::Of<StoredFindings>) {
  using S = StoredFindings;
  return json::record<S>("CheckRuleFindings", json::field("format", &S::format), json::field("key", &S::key),
                         json::field("diagnostics", &S::diagnostics), json::field("warnings", &S::warnings));
}

}  // namespace

types::Hash32 rule_findings_key(const std::vector<types::TvlBlock>& blocks) {
  merkle::Hasher h;
  h.update_piece("skav check rule findings");
  h.update_number(kFormat);
  h.update_piece(config::kSkavVersion);
  h.update_number(blocks.size());
  for (const auto& b : blocks) {
    h.update_piece(b.source_file);
    h.update_piece(b.source_page);
    h.update_number(b.start_line);
    h.update_number(b.end_line);
    h.update_piece(b.content);
  }
  return h.finalize();
}

std::string rule_cache_path(const std::string& vault_root) { return vault_root + "/.skav/check-rules.json"; }

std::optional<RuleFindings> load_rule_findings(const std::string& vault_root, const types::Hash32& key) {
  auto text = fs::read_state_file(rule_cache_path(vault_root), kFileLimit);
  if (!text || !*text) return std::nullopt;
  auto stored = json::from_text<StoredFindings>(**text);
  if (!stored || stored->format != kFormat || stored->key != key) return std::nullopt;
  return RuleFindings{.diagnostics = std::move(stored->diagnostics), .warnings = std::move(stored->warnings)};
}

void save_rule_findings(const std::string& vault_root, const types::Hash32& key, const RuleFindings& findings) {
  if (!fs::is_dir(vault_root + "/.skav")) return;
  const StoredFindings stored{
      .format = kFormat, .key = key, .diagnostics = findings.diagnostics, .warnings = findings.warnings};
  auto text = json::to_compact(stored);
  if (!text) return;
  // Findings the text would not give back exactly (bytes a JSON string
  // cannot hold as they are) are not kept: a hit must answer as the
  // reasoner did.
  auto back = json::from_text<StoredFindings>(*text);
  if (!back || back->diagnostics != findings.diagnostics || back->warnings != findings.warnings) return;
  (void)fs::write_file_atomic(rule_cache_path(vault_root), *text);
}

}  // namespace skav::check
