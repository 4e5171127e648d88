/*
 * Works out which vault pages the hooks' selectors match: dry_run for one named hook, coverage for
 * the hooks of one stage or of all. Both compose the stage plan, compile selectors, walk the
 * vault, test the pages in one pass and sort the resulting paths with path_less. Per-page results
 * are kept in arrays indexed by walk position, so the path list must not be reordered while they
 * are in use. coverage also overlays run figures from the build's coverage file when that can be
 * used, and render_coverage_table prints its report as text.
 */
#include "hooks/coverage.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/json.hpp"
#include "base/parallel.hpp"
#include "base/table.hpp"
#include "base/text/text.hpp"
#include "hooks/audit.hpp"
#include "hooks/pages.hpp"
#include "scanner/walk.hpp"

namespace skav::hooks {

using composition::PlannedHook;
using composition::StagePlan;

namespace {

// The vault's files in walk order, with the walk's default options.
Result<std::vector<std::string>> walk_paths(const std::string& root) {
  auto files = scanner::list_vault_files(root, scanner::ScanOptions{});
  if (!files) return fail(std::move(files.error()).context(fmt::format("failed to scan vault {}", root)));
  std::vector<std::string> out;
  out.reserve(files->size());
  for (scanner::VaultFile& f : *files) out.push_back(std::move(f.rel_path));
  return out;
}

// Loads and compiles one hook's page selector. With name_stage the compile error also tells the
// stage, which coverage needs because it may handle several stages at once; dry_run has its stage
// from the request.
Result<predicate::CompiledSelector> hook_selector(const PlannedHook& hook, bool name_stage) {
  auto spec = hook_select_spec(hook);
  if (!spec) {
    return fail(spec.error().to_error().context(fmt::format("failed to load manifest {}", spec.error().path)));
  }
  auto selector = predicate::compile_selector(*spec);
  if (!selector) {
    const std::string id = text::for_terminal(hook.id);
    return fail(name_stage
                    ? fmt::format("failed to compile selector for hook '{}' ({}): {}", id,
                                  config::to_string(hook.stage), selector.error().display())
                    : fmt::format("failed to compile selector for hook '{}': {}", id, selector.error().display()));
  }
  return std::move(*selector);
}

// Puts the stage name in front of a planning error and converts it to the general error type the
// callers return.
Result<StagePlan> compose(const std::string& root, const std::optional<ThemeHooksDir>& theme_dir,
                          config::HookStage stage) {
  auto plan =
      composition::plan_stage(root, theme_dir ? std::optional<std::string>(theme_dir->path) : std::nullopt, stage);
  if (!plan) {
    return fail(plan.error().to_error().context(fmt::format("failed to compose {} hooks", config::to_string(stage))));
  }
  return std::move(*plan);
}

}  // namespace

std::optional<std::string> DryRunResult::truncation_note() const {
  // A total equal to the limit gives no note, as nothing was cut. With 12 matches and a limit of
  // 10 it reads "(matched 12, showing first 10; raise with --limit)".
  if (total <= limit) return std::nullopt;
  return fmt::format("(matched {}, showing first {}; raise with --limit)", total, limit);
}

Result<HookSpec> parse_hook_spec(const std::string& spec) {
  // Only the first slash separates, so "transform/a/b" gives the name "a/b". An empty name, as in
  // "transform/", passes here and is left to the lookup.
  const std::size_t slash = spec.find('/');
  if (slash == std::string::npos) {
    return fail("hook spec must be `<stage>/<name>` (e.g. `transform/callouts`); got " + text::for_terminal(spec));
  }
  const std::string stage_text = spec.substr(0, slash);
  const auto stage = config::stage_from_name(stage_text);
  if (!stage) {
    return fail(fmt::format("unknown stage {}; expected one of `pre-parse`, `transform`, `post-render`",
                            text::escape_debug(stage_text, '"')));
  }
  return HookSpec{*stage, spec.substr(slash + 1)};
}

Result<DryRunResult> dry_run(const DryRunRequest& request) {
  auto spec = parse_hook_spec(request.spec);
  if (!spec) return tl::unexpected(std::move(spec.error()));
  const std::string& name = spec->name;
  const std::string_view stage_text = config::to_string(spec->stage);
  const auto theme_dir = theme_hooks_dir(request.vault_root, request.theme);
  auto plan = compose(request.vault_root, theme_dir, spec->stage);
  if (!plan) return tl::unexpected(std::move(plan.error()));

  // Ids are searched through the whole plan before file names are tried, so a hook's declared id
  // wins over an earlier hook whose file name merely yields the same text. Within each pass the
  // first hook in run order is taken. The pointer refers into plan, which must outlive it.
  const PlannedHook* hook = nullptr;
  for (const PlannedHook& h : plan->hooks) {
    if (h.id == name) {
      hook = &h;
      break;
    }
  }
  if (!hook) {
    for (const PlannedHook& h : plan->hooks) {
      // Lets a hook with its own extension_id be found by its file name too: 10-callouts.py with
      // the id "fancy" answers to both "fancy" and "callouts".
      if (composition::hook_id_from_file_name(h.file_name) == name) {
        hook = &h;
        break;
      }
    }
  }
  // Only plan->hooks was searched, so a shadowed or non-runnable hook is reported as not found and
  // is absent from the list of available ids.
  if (!hook) {
    if (plan->hooks.empty()) {
      return fail(ErrorKind::NotFound, fmt::format("no hook '{}' found in stage '{}' (stage has no hooks)",
                                                   text::for_terminal(name), stage_text));
    }
    std::vector<std::string> ids;
    for (const PlannedHook& h : plan->hooks) ids.push_back(text::for_terminal(h.id));
    return fail(ErrorKind::NotFound, fmt::format("no hook '{}' found in stage '{}'; available: {}",
                                                 text::for_terminal(name), stage_text, fmt::join(ids, ", ")));
  }
  // The selector is compiled before the walk, so a bad manifest is reported without scanning the
  // vault.
  auto selector = hook_selector(*hook, false);
  if (!selector) return tl::unexpected(std::move(selector.error()));
  auto paths = walk_paths(request.vault_root);
  if (!paths) return tl::unexpected(std::move(paths.error()));

  // One byte per page, and each call writes only its own. A page the callback is not called for
  // stays 0, which is a miss.
  std::vector<char> hit(paths->size(), 0);
  for_each_selector_page(request.vault_root, *paths,
                         [&](std::size_t i, SelectorPage& page) { hit[i] = page_matches(*selector, page) ? 1 : 0; });
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < hit.size(); ++i) {
    if (hit[i]) kept.push_back((*paths)[i]);
  }
  // Sorting comes before the cut, so the pages shown are the first in path order and not in walk
  // order.
  std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) { return path_less(a, b); });
  DryRunResult out;
  // Taken before the resize below, since truncation_note compares the full count with the limit.
  out.total = kept.size();
  out.limit = request.limit;
  // Guarded because resize to a larger number would append empty paths.
  if (kept.size() > request.limit) kept.resize(static_cast<std::size_t>(request.limit));
  out.shown = slash_path_texts(kept);
  return out;
}

namespace {

// Figures for one hook from the build's coverage file. The optional fields stay empty when the
// file gives no usable value, which keeps "not measured" apart from 0.
struct HookStats {
  std::uint64_t invoked = 0;
  std::uint64_t failed = 0;
  std::optional<std::uint64_t> p50_ms;
  std::optional<std::uint64_t> p95_ms;
  std::optional<std::string> last_failure_reason;
};

// Takes the null pointer that stands for a missing key, and treats a value of another kind, such
// as a string, in the same way: no number.
std::optional<std::uint64_t> unsigned_of(const json::Value* v) {
  if (v && v->kind() == json::Value::Kind::U64) return v->as_u64();
  return std::nullopt;
}

// The statistics of the build coverage file: none unless the whole file is
// usable.
std::optional<std::map<std::pair<std::string, std::string>, HookStats>> load_stats(const std::string& root) {
  auto text = fs::read_existing_state_file(root + "/.skav/build/hook-coverage.json");
  if (!text) return std::nullopt;
  auto doc = json::from_text<json::Value>(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* hooks = doc->find("hooks");
  if (!hooks || !hooks->is_array()) return std::nullopt;
  std::map<std::pair<std::string, std::string>, HookStats> out;
  for (const json::Value& h : hooks->as_array()) {
    // One malformed entry rejects the whole file, so a report does not mix figures from a
    // half-understood file with estimates. Stage and id are required; a missing or unusable count
    // becomes 0 instead.
    if (!h.is_object()) return std::nullopt;
    const json::Value* stage = h.find("stage");
    const json::Value* id = h.find("id");
    if (!stage || !stage->is_string() || !id || !id->is_string()) return std::nullopt;
    HookStats s;
    s.invoked = unsigned_of(h.find("invoked")).value_or(0);
    s.failed = unsigned_of(h.find("failed")).value_or(0);
    s.p50_ms = unsigned_of(h.find("p50_ms"));
    s.p95_ms = unsigned_of(h.find("p95_ms"));
    if (const json::Value* r = h.find("last_failure_reason"); r && r->is_string())
      s.last_failure_reason = r->as_string();
    // If a stage and id pair occurs twice, the later entry replaces the earlier one.
    out.insert_or_assign({stage->as_string(), id->as_string()}, std::move(s));
  }
  return out;
}

}  // namespace

// Fails as a whole if the walk, a plan or a selector fails; an unusable statistics file is no
// error and only changes the source and the figures.
Result<HookCoverageReport> coverage(const CoverageRequest& request) {
  const auto theme_dir = theme_hooks_dir(request.vault_root, request.theme);
  std::vector<config::HookStage> stages;
  if (request.stage) {
    stages.push_back(*request.stage);
  } else {
    stages.assign(std::begin(composition::kStages), std::end(composition::kStages));
  }
  auto paths = walk_paths(request.vault_root);
  if (!paths) return tl::unexpected(std::move(paths.error()));
  HookCoverageReport report;
  // Counts each walked file, including those that never reach the page callback, so it can exceed
  // the matched_of value of the rows.
  report.total_pages = paths->size();
  const auto stats = load_stats(request.vault_root);
  report.source = stats ? "build" : "dry-run";

  // Every selector first, so each page is read once for all of them.
  std::vector<predicate::CompiledSelector> selectors;
  for (config::HookStage stage : stages) {
    auto plan = compose(request.vault_root, theme_dir, stage);
    if (!plan) return tl::unexpected(std::move(plan.error()));
    for (const PlannedHook& h : plan->hooks) {
      auto selector = hook_selector(h, true);
      if (!selector) return tl::unexpected(std::move(selector.error()));
      // selectors and report.hooks grow in step, and this shared index h is what later ties a row
      // of hits to its report row. Nothing may be skipped between the two pushes.
      selectors.push_back(std::move(*selector));
      HookCoverageRow row;
      row.stage = std::string(config::to_string(stage));
      row.id = h.id;
      row.manifest_path = h.manifest_path;
      report.hooks.push_back(std::move(row));
    }
  }
  const std::size_t n = paths->size();
  std::vector<char> readable(n, 0), touched(n, 0);
  std::vector<std::vector<char>> hits(selectors.size(), std::vector<char>(n, 0));
  for_each_selector_page(request.vault_root, *paths, [&](std::size_t i, SelectorPage& page) {
    // Being called at all marks the page as readable. Pages without a call are left out of both
    // matched_of and the unmatched list.
    readable[i] = 1;
    // The loop does not stop at the first match, because each hook needs its own count.
    for (std::size_t h = 0; h < selectors.size(); ++h) {
      if (page_matches(selectors[h], page)) {
        hits[h][i] = 1;
        touched[i] = 1;
      }
    }
  });
  const auto readable_count = static_cast<std::uint64_t>(std::count(readable.begin(), readable.end(), 1));
  for (std::size_t h = 0; h < report.hooks.size(); ++h) {
    HookCoverageRow& row = report.hooks[h];
    row.matched = static_cast<std::uint64_t>(std::count(hits[h].begin(), hits[h].end(), 1));
    row.matched_of = readable_count;
    // The estimate for a hook without build figures: one invocation per matching page. It also
    // stays in place when the source is "build" but the file has no entry for this hook.
    row.invoked = row.matched;
    if (stats) {
      // Looked up by stage and id, so two hooks that share an id within a stage show the same
      // figures.
      if (auto s = stats->find({row.stage, row.id}); s != stats->end()) {
        row.invoked = s->second.invoked;
        row.failed = s->second.failed;
        row.p50_ms = s->second.p50_ms;
        row.p95_ms = s->second.p95_ms;
        row.last_failure_reason = s->second.last_failure_reason;
      }
    }
    // Judged by the present selector match, not by the build's count: a hook invoked 5 times in
    // the build is still listed if it matches no page now.
    if (row.matched == 0) report.unmatched_hooks.push_back(UnmatchedHook{row.stage, row.id});
  }
  std::vector<std::string> unmatched;
  for (std::size_t i = 0; i < n; ++i) {
    // With no hooks configured no page is touched, so each readable page ends up in this list.
    if (readable[i] && !touched[i]) unmatched.push_back((*paths)[i]);
  }
  std::sort(unmatched.begin(), unmatched.end(),
            [](const std::string& a, const std::string& b) { return path_less(a, b); });
  report.unmatched_pages = slash_path_texts(unmatched);
  return report;
}

std::string render_coverage_table(const HookCoverageReport& r) {
  std::string out = fmt::format("Source: {}   Total pages: {}\n", r.source, r.total_pages);
  if (r.hooks.empty()) {
    out += "No hooks configured.\n";
  } else {
    Table t({"HOOK", "STAGE", "MATCHED", "INVOKED", "FAILED", "P50", "P95"});
    // A missing time prints as "-", while a measured 0 prints as "0ms".
    auto ms = [](const std::optional<std::uint64_t>& v) { return v ? fmt::format("{}ms", *v) : std::string("-"); };
    for (const HookCoverageRow& row : r.hooks) {
      // The id comes from a manifest or file name and is made fit for a terminal; the stage is one
      // of the fixed names. The fraction counts readable pages only, so "3/40" can stand below a
      // header with a larger total.
      t.add_row({text::for_terminal(row.id), row.stage, fmt::format("{}/{}", row.matched, row.matched_of),
                 std::to_string(row.invoked), std::to_string(row.failed), ms(row.p50_ms), ms(row.p95_ms)});
    }
    out += t.render();  // ends in its line feed
  }
  if (!r.unmatched_hooks.empty()) {
    out += fmt::format("\nUnmatched hooks ({}):\n", r.unmatched_hooks.size());
    for (const UnmatchedHook& h : r.unmatched_hooks)
      out += fmt::format("  {} ({})\n", text::for_terminal(h.id), h.stage);
  }
  if (!r.unmatched_pages.empty()) {
    // The "of" figure is the full page total, not the readable count used in the table.
    out += fmt::format("\nUnmatched pages ({} of {}):\n", r.unmatched_pages.size(), r.total_pages);
    for (const std::string& p : r.unmatched_pages) out += "  " + text::for_terminal(p) + "\n";
  }
  return out;
}

}  // namespace skav::hooks
