// `reason provenance LITERAL`: every conclusion of a literal with its proof
// sources, each marked fresh or stale against the prose that grounded its
// rule block, the pages involved and the wikilinks between them.
#include "main/commands/reason_provenance.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/output.hpp"
#include "main/commands/common.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "reason/provenance.hpp"

namespace skav::main {

namespace {

struct ProvenanceReport : reason::Provenance {
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<ProvenanceReport>) {
  using P = ProvenanceReport;
  return json::record<P>("ProvenanceReport", inherited_field<P>("literal", &P::literal),
                         inherited_field<P>("vault_root_hash", &P::vault_root_hash),
                         inherited_field<P>("theory_built_at", &P::theory_built_at),
                         inherited_field<P>("git_commit", &P::git_commit),
                         inherited_field<P>("git_dirty", &P::git_dirty),
                         inherited_field<P>("conclusions", &P::conclusions),
                         inherited_field<P>("source_pages", &P::source_pages),
                         inherited_field<P>("cross_references", &P::cross_references),
                         json::field("snapshot", &P::snapshot).omit_if_none());
}

std::string provenance_table(const reason::Provenance& r) {
  std::string out;
  const auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("Provenance for '{}':", shown(r.literal)));
  line("");
  if (r.vault_root_hash) line(fmt::format("  Vault root hash: {}", shown(*r.vault_root_hash)));
  if (r.theory_built_at) line(fmt::format("  Theory built at: {}", shown(*r.theory_built_at)));
  if (r.vault_root_hash || r.theory_built_at) line("");
  for (const auto& c : r.conclusions) {
    line(fmt::format("  {} {}", c.conclusion_type, shown(c.literal)));
    line("  Proof sources:");
    for (const auto& s : c.proof_sources) {
      const std::string rule = s.rule_label ? fmt::format(" ({})", shown(*s.rule_label)) : std::string();
      const char* mark = !s.grounding.fresh ? "" : *s.grounding.fresh ? " [fresh]" : " [STALE]";
      line(fmt::format("    [[{}]]:{} \u2014 {}{}{}", shown(s.page), s.line, s.contribution, rule, mark));
      if (s.grounding.warning) line(fmt::format("      Warning: {}", *s.grounding.warning));
    }
    line("");
  }
  if (r.cross_references.empty()) {
    line("  No link-graph connections between source pages.");
  } else {
    line("  Link-graph cross-references between source pages:");
    for (const auto& x : r.cross_references)
      line(fmt::format("    [[{}]] \u2192 [[{}]] (line {})", shown(x.from_page), shown(x.to_page), x.line));
  }
  return out;
}

}  // namespace

Status cmd_reason_provenance(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Provenance& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  const LoadedVault& loaded = vault->loaded;
  auto answer = reason::provenance(vault->build.reasoning, loaded.root, loaded.files, loaded.graph, args.literal);
  if (!answer) {
    Error& e = answer.error().error;
    if (e.kind() != ErrorKind::NotFound) return fail(std::move(e));
    return fail(Error::problem(ErrorKind::NotFound, e.message(), shown(e.message()) + "\n"));
  }
  const ProvenanceReport report{std::move(*answer), loaded.snapshot};
  if (mode == OutputMode::Json) return print_json_result(report);
  write_stdout(provenance_table(report));
  return {};
}

}  // namespace skav::main
