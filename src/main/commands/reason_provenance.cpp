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
#include "main/report.hpp"
#include "query/reason_analyses.hpp"

namespace skav::main {

namespace {

// Builds the whole text in one string, so the caller writes it in a single call. The header lines
// for hash and build time depend on optional fields, then come the conclusions with their proof
// sources, then the links between the pages.
std::string provenance_table(const reason::Provenance& r) {
  std::string out;
  // Captures out by reference and ends each piece with a newline; line("") therefore gives a blank
  // line.
  const auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("Provenance for '{}':", shown(r.literal)));
  line("");
  if (r.vault_root_hash) line(fmt::format("  Vault root hash: {}", shown(*r.vault_root_hash)));
  if (r.theory_built_at) line(fmt::format("  Theory built at: {}", shown(*r.theory_built_at)));
  // The separating blank line is written only if at least one of the two header lines was, which
  // avoids a double gap when both are absent.
  if (r.vault_root_hash || r.theory_built_at) line("");
  for (const auto& c : r.conclusions) {
    line(fmt::format("  {} {}", c.conclusion_type, shown(c.literal)));
    line("  Proof sources:");
    for (const auto& s : c.proof_sources) {
      const std::string rule = s.rule_label ? fmt::format(" ({})", shown(*s.rule_label)) : std::string();
      // fresh has three states: unset gives no mark, true gives [fresh] and false gives [STALE].
      // The test for unset has to come first, because the second test dereferences the value.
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

// Loads and reasons over the vault, asks the query layer for the provenance of the literal, then
// prints the report as JSON or as the table.
Status cmd_reason_provenance(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Provenance& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  const LoadedVault& loaded = vault->loaded;
  auto answer = query::provenance(loaded, vault->build, {.literal = args.literal});
  if (!answer) {
    // A reference into answer, so the error can be moved out of it below without a copy.
    Error& e = answer.error().error;
    if (e.kind() != ErrorKind::NotFound) return fail(std::move(e));
    // An unknown literal gets a fresh error built from the message alone and tagged with
    // kMessageOnlyTag; errors of other kinds are handed on unchanged by the line above.
    return fail(Error::problem(ErrorKind::NotFound, e.message()).tagged(std::string(kMessageOnlyTag)));
  }
  const query::ProvenanceReport& report = *answer;
  if (mode == OutputMode::Json) return print_json_result(report);
  write_stdout(provenance_table(report));
  return {};
}

}  // namespace skav::main
