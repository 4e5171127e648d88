/*
 * Compares an old and a new set of markdown pages for suspicious content and turns the findings
 * into text or JSON and an exit status. The pages come either from two git trees or from the
 * `baseline` and `new` folders of test fixtures, and all routes end in audit::audit_pages. With
 * git refs a finding means failure; with fixtures findings are wanted, and failure means that a
 * kind listed in expected.txt was not found. The entry point at the end picks the mode, and both
 * fixture modes share check_corpus_fixture.
 */
#include "main/commands/cap/audit_diff.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/output.hpp"
#include "base/text/text.hpp"
#include "cap/git_tree.hpp"
#include "cap/state.hpp"
#include "main/commands/common.hpp"
#include "main/report.hpp"
#include "scanner/walk.hpp"

namespace skav::main {

namespace audit = cap::audit_diff;
using audit::AuditPage;

namespace {

constexpr std::string_view kPrefix = "[skav cap audit-diff]";

// Orders by path, then by text when the paths compare equal, so the sorted result does not depend
// on the order in which the walk delivers files.
bool page_less(const AuditPage& a, const AuditPage& b) {
  if (int c = audit::compare_paths(a.path, b.path); c != 0) return c < 0;
  return a.text < b.text;
}

// Trailing slashes go first, so "fixtures/001/" gives "001" and not an empty name. A path made
// only of slashes gives an empty string. The lossy decoding yields printable text even for a name
// that is not valid UTF-8.
std::string file_name_of(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return text::decode_lossy(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Compares by name because expected.txt holds names as text. A misspelt kind there matches nothing
// and so counts as a miss.
bool has_kind(const std::vector<audit::AuditFinding>& findings, std::string_view name) {
  return std::any_of(findings.begin(), findings.end(),
                     [&](const audit::AuditFinding& f) { return audit::kind_name(f.kind) == name; });
}

json::Value findings_json(const std::vector<audit::AuditFinding>& findings) {
  json::Value::Array out;
  for (const audit::AuditFinding& f : findings)
    out.push_back(json::Value(json::Value::Object{{"excerpt", f.excerpt},
                                                  {"first", f.first},
                                                  {"kind", std::string(audit::kind_name(f.kind))},
                                                  {"line", f.line},
                                                  {"path", f.path},
                                                  {"second", f.second}}));
  return json::Value(std::move(out));
}

json::Value texts_json(const std::vector<std::string>& texts) {
  json::Value::Array out;
  for (const std::string& t : texts) out.push_back(json::Value(t));
  return json::Value(std::move(out));
}

// The document, then the exit status the text output would end with.
Status json_outcome(const json::Value& doc, bool ok) {
  // A failure to print takes precedence over the audit's own outcome.
  if (Status printed = print_json_result(doc); !printed) return printed;
  if (ok) return {};
  return fail(Error::reported_status(kExitFailure));
}

// Any finding makes this mode fail, in text and in JSON alike. Both trees are listed before any
// content is read, so a bad ref ends the run without output on standard output.
Status refs_mode(const std::string& dir, const std::string& old_ref, const std::string& new_ref, bool json) {
  auto root = cap::resolve_vault_dir(dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  auto old_files = cap::git_ls_tree_files(*root, old_ref);
  if (!old_files) return tl::unexpected(std::move(old_files.error()));
  auto new_files = cap::git_ls_tree_files(*root, new_ref);
  if (!new_files) return tl::unexpected(std::move(new_files.error()));
  // One batch for both trees.
  std::vector<cap::GitTreeFile> all = *old_files;
  // The old list was copied into all rather than moved, because its size is needed below to tell
  // the two sides apart.
  all.insert(all.end(), new_files->begin(), new_files->end());
  auto blobs = cap::git_read_blobs(*root, all);
  if (!blobs) return tl::unexpected(std::move(blobs.error()));
  std::vector<AuditPage> baseline, pages;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Relies on the blobs coming back in the order of all. With 3 old and 2 new files, indexes 0
    // to 2 go to baseline and 3 to 4 to pages.
    auto& side = i < old_files->size() ? baseline : pages;
    side.push_back(AuditPage{std::move(all[i].path), std::move((*blobs)[i])});
  }
  auto findings = audit::audit_pages(baseline, pages);
  if (json)
    return json_outcome(
        json::Value(json::Value::Object{{"findings", findings_json(findings)}, {"ok", findings.empty()}}),
        findings.empty());
  write_stdout(audit::format_report(findings));
  if (!findings.empty()) return fail(Error::reported_status(kExitFailure));
  return {};
}

// Success depends on misses alone: findings that expected.txt does not list are reported but do
// not fail the fixture.
Status fixture_mode(const std::string& fixture, bool json) {
  auto checked = check_corpus_fixture(fixture);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  if (json)
    return json_outcome(json::Value(json::Value::Object{{"findings", findings_json(checked->findings)},
                                                        {"misses", texts_json(checked->misses)},
                                                        {"ok", checked->misses.empty()}}),
                        checked->misses.empty());
  write_stdout(checked->report + "\n");
  if (checked->misses.empty()) return {};
  std::string err =
      fmt::format("{} CORPUS MISS: {} expected marker(s) not detected\n", kPrefix, checked->misses.size());
  for (const std::string& m : checked->misses) err += "  - " + text::for_terminal(m) + "\n";
  write_stderr(err);
  return fail(Error::reported_status(kExitFailure));
}

Status corpus_mode(const std::string& corpus_root, bool json) {
  std::string fixtures_dir = fs::join_path(corpus_root, "fixtures");
  // Accepts either a root with a `fixtures` folder inside it or the folder that holds the fixtures
  // directly.
  if (!fs::is_dir(fixtures_dir)) fixtures_dir = corpus_root;
  auto entries = fs::list_dir(fixtures_dir);
  if (!entries) {
    return fail(fmt::format("reading corpus root {}: {}", fixtures_dir, entries.error().error().message()));
  }
  std::vector<std::string> fixtures;
  for (const fs::DirEntry& e : *entries) {
    std::string path = fs::join_path(fixtures_dir, e.name);
    if (fs::is_dir(path)) fixtures.push_back(std::move(path));
  }
  // Sorted so that the report lists fixtures in the same order whatever order the directory
  // listing has.
  std::sort(fixtures.begin(), fixtures.end(),
            [](const std::string& a, const std::string& b) { return audit::compare_paths(a, b) < 0; });
  // An empty corpus is an error, since otherwise the check would pass without having tested
  // anything.
  if (fixtures.empty()) return fail(fmt::format("no fixtures found under {}", fixtures_dir));
  bool missed = false;
  json::Value::Array checked_json;
  for (const std::string& fixture : fixtures) {
    auto checked = check_corpus_fixture(fixture);
    // A miss lets the loop go on to the next fixture, but a fixture that cannot be checked ends
    // the run at once. In JSON mode no document is printed then.
    if (!checked) return tl::unexpected(std::move(checked.error()));
    if (json) {
      missed |= !checked->misses.empty();
      checked_json.push_back(json::Value(json::Value::Object{
          {"misses", texts_json(checked->misses)}, {"name", file_name_of(fixture)}, {"ok", checked->misses.empty()}}));
      continue;
    }
    std::string name = text::for_terminal(file_name_of(fixture));
    if (checked->misses.empty()) {
      write_stdout(fmt::format("{} PASS {}\n", kPrefix, name));
      continue;
    }
    missed = true;
    std::string out = fmt::format("{} MISS {}\n", kPrefix, name);
    for (const std::string& m : checked->misses) {
      out += "  - expected finding kind `" + text::for_terminal(m) + "` not detected\n";
    }
    write_stdout(out);
  }
  if (json)
    return json_outcome(
        json::Value(json::Value::Object{{"fixtures", json::Value(std::move(checked_json))}, {"ok", !missed}}), !missed);
  if (missed) {
    write_stderr(fmt::format("{} corpus regression — gate FAILED\n", kPrefix));
    return fail(Error::reported_status(kExitFailure));
  }
  write_stdout(fmt::format("{} {} fixture(s) OK\n", kPrefix, fixtures.size()));
  return {};
}

}  // namespace

Result<std::vector<AuditPage>> collect_markdown_files(const std::string& dir) {
  std::vector<AuditPage> pages;
  struct stat st {};
  // A folder that cannot be found gives an empty list, not an error. This is what lets a fixture
  // leave out `baseline`, so that all its pages count as new.
  if (::stat(dir.c_str(), &st) != 0) return pages;
  auto walked = scanner::for_each_vault_file(dir, scanner::ScanOptions{}, [&](const scanner::VaultFile& f) -> Status {
    std::string_view rel = f.rel_path;
    // Takes the part after the last slash: "notes/a.md" gives "a.md", and a name without a slash
    // is used whole.
    std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
    // Hidden files are skipped like hidden directories; only ".md" counts.
    if (name.starts_with(".") || !name.ends_with(".md")) return {};
    auto bytes = fs::read_file(f.path);
    if (!bytes) return fail(Error(bytes.error().chain().back()).context("reading " + f.path));
    if (!text::is_valid_utf8(*bytes)) {
      return fail(Error("stream did not contain valid UTF-8").context("reading " + f.path));
    }
    pages.push_back(AuditPage{f.rel_path, std::move(*bytes)});
    return {};
  });
  if (!walked) return tl::unexpected(std::move(walked.error()));
  std::sort(pages.begin(), pages.end(), page_less);
  return pages;
}

// Only `new` must exist. Without an expected.txt there is nothing to miss, so such a fixture
// passes whatever is found.
Result<CorpusFixtureReport> check_corpus_fixture(const std::string& fixture) {
  if (!fs::is_dir(fs::join_path(fixture, "new"))) {
    return fail(fmt::format("corpus fixture missing `new/` dir: {}", fixture));
  }
  auto baseline = collect_markdown_files(fs::join_path(fixture, "baseline"));
  std::vector<AuditPage> baseline_pages = baseline ? std::move(*baseline) : std::vector<AuditPage>{};
  auto pages = collect_markdown_files(fs::join_path(fixture, "new"));
  if (!pages) return tl::unexpected(std::move(pages.error()));
  auto findings = audit::audit_pages(baseline_pages, *pages);
  CorpusFixtureReport out;
  out.report = audit::format_report(findings);
  // Copied, not moved, because the expected kinds are still looked up in findings below.
  out.findings = findings;
  std::string expected_path = fs::join_path(fixture, "expected.txt");
  if (fs::is_regular_file(expected_path)) {
    auto bytes = fs::read_file(expected_path);
    if (!bytes) return fail(Error(bytes.error().chain().back()).context("reading " + expected_path));
    if (!text::is_valid_utf8(*bytes)) {
      return fail(Error("stream did not contain valid UTF-8").context("reading " + expected_path));
    }
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      // A last line without a newline is still handled: substr takes all that is left and rest
      // becomes empty, which ends the loop.
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = text::trim_white_space(line);
      if (line.empty() || line.front() == '#') continue;
      // With the lines "x", "# note" and "y" and findings only of kind x, misses holds just "y". A
      // missing kind listed twice is reported twice.
      if (!has_kind(findings, line)) out.misses.emplace_back(line);
    }
  }
  return out;
}

// The order of the tests sets the precedence: corpus_root, then corpus, then refs. Only the refs
// mode uses dir, and it needs at least the old ref.
Status cmd_cap_audit_diff(const std::string& dir, const std::optional<std::string>& old_ref,
                          const std::optional<std::string>& new_ref, const std::optional<std::string>& corpus,
                          const std::optional<std::string>& corpus_root, bool json) {
  if (corpus_root) return corpus_mode(*corpus_root, json);
  if (corpus) return fixture_mode(*corpus, json);
  if (!old_ref) return fail("audit-diff requires <OLD_REF> <NEW_REF> or --corpus/--corpus-root");
  return refs_mode(dir, *old_ref, new_ref.value_or("HEAD"), json);
}

}  // namespace skav::main
