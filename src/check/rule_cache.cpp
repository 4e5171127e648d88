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

void add_field(merkle::Hasher& h, std::string_view s) {
  const std::uint64_t n = s.size();
  h.update(&n, sizeof n).update(s);
}

void add_number(merkle::Hasher& h, std::uint64_t n) { h.update(&n, sizeof n); }

}  // namespace

types::Hash32 rule_findings_key(const std::vector<types::TvlBlock>& blocks) {
  merkle::Hasher h;
  add_field(h, "skav check rule findings");
  add_number(h, kFormat);
  add_field(h, config::kSkavVersion);
  add_number(h, blocks.size());
  for (const auto& b : blocks) {
    add_field(h, b.source_file);
    add_field(h, b.source_page);
    add_number(h, b.start_line);
    add_number(h, b.end_line);
    add_field(h, b.content);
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
