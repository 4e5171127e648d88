// `cap audit-diff`: the audit over two git refs of the vault, over one
// fixture of the audit's regression corpus, or over the whole corpus.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "cap/audit_diff.hpp"

namespace skav::main {

struct CorpusFixtureReport {
  std::string report;
  std::vector<cap::audit_diff::AuditFinding> findings;
  std::vector<std::string> misses;  // expected kinds no finding has, in file order
};

// `new/` audited against `baseline/`, checked against `expected.txt`.
Result<CorpusFixtureReport> check_corpus_fixture(const std::string& fixture);

// The ".md" files below `dir` (hidden entries skipped, ignore files
// honoured), sorted by path then text; a directory that is not there has
// none.
Result<std::vector<cap::audit_diff::AuditPage>> collect_markdown_files(const std::string& dir);

// Findings (refs mode) and misses (corpus modes) end the process with
// status 1 after the output; `json`: the output is one JSON document.
Status cmd_cap_audit_diff(const std::string& dir, const std::optional<std::string>& old_ref,
                          const std::optional<std::string>& new_ref, const std::optional<std::string>& corpus,
                          const std::optional<std::string>& corpus_root, bool json = false);

}  // namespace skav::main
