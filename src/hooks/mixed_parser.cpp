/*
 * Finds pages whose parser differs from the one an ecosystem adapter hook expects, and formats the
 * findings as diagnostics. mixed_parser_conflicts passes a load's page paths to
 * check_mixed_parsers, which plans the stages, compiles the adapter hooks' selectors, reads the
 * pages and gives both lists to find_mixed_parser_conflicts. The sorted conflicts can then go to
 * render_mixed_parser_warnings, which groups them and builds one HookFailureReport per group. A
 * failed plan yields a warning and no conflicts, while a parse configuration that does not load is
 * an error.
 */
#include "hooks/mixed_parser.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "config/parse_config.hpp"
#include "hooks/pages.hpp"

namespace skav::hooks {

// The with_ methods work only on a temporary or a moved report and hand its contents on to the
// result. A named report must therefore be assigned back: report =
// std::move(report).with_context(...). Context and detail lines add up.
HookFailureReport HookFailureReport::with_context(std::string line) && {
  context_.push_back(std::move(line));
  return std::move(*this);
}
HookFailureReport HookFailureReport::with_detail(std::string line) && {
  details_.push_back(std::move(line));
  return std::move(*this);
}
// A second call replaces the earlier text, unlike context and detail lines; with_hint does the
// same.
HookFailureReport HookFailureReport::with_likely_cause(std::string text) && {
  likely_cause_ = std::move(text);
  return std::move(*this);
}
HookFailureReport HookFailureReport::with_hint(std::string text) && {
  hint_ = std::move(text);
  return std::move(*this);
}

namespace {

// Cut at line feeds, a carriage return before one dropped, no empty last
// line for a text ending in a line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b", and an empty text gives no lines. The views point into `text`,
  // which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A carriage return at the very end, with no line feed after it, is kept as part of the line.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The label goes on the first line only; later lines get the two-space indent. A missing or empty
// text prints nothing, not even the label.
void labelled(std::string& out, std::string_view label, const std::optional<std::string>& text) {
  if (!text) return;
  const auto lines = split_lines(*text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += i == 0 ? fmt::format("  {}{}\n", label, lines[i]) : fmt::format("  {}\n", lines[i]);
  }
}

}  // namespace

std::string HookFailureReport::render(int verbosity) const {
  std::string out;
  const auto title = split_lines(title_);
  out += "[skav] ";
  for (std::size_t i = 0; i < title.size(); ++i) {
    // Seven spaces, the width of "[skav] ", line up the further lines of a title under its first.
    if (i > 0) out += "\n       ";
    out += title[i];
  }
  out += ":\n";
  if (verbosity <= 0) return out;
  for (const std::string& l : context_) out += "  " + l + "\n";
  for (const std::string& l : details_) out += "  " + l + "\n";
  // The blank line is written only when there is something on both sides of it to separate.
  if ((likely_cause_ || hint_) && (!context_.empty() || !details_.empty())) out += "\n";
  labelled(out, "Likely cause: ", likely_cause_);
  labelled(out, "Hint: ", hint_);
  return out;
}

namespace composition {

std::optional<std::string_view> expected_parser(std::string_view ecosystem) {
  if (ecosystem == "pandoc") return "pandoc";
  if (ecosystem == "mdbook" || ecosystem == "remark") return "commonmark";
  return std::nullopt;
}

std::vector<MixedParserConflict> find_mixed_parser_conflicts(const std::vector<MixedParserPage>& pages,
                                                             const std::vector<MixedParserHook>& hooks) {
  std::vector<MixedParserConflict> out;
  for (const MixedParserPage& page : pages) {
    for (const MixedParserHook& hook : hooks) {
      const auto expected = expected_parser(hook.ecosystem);
      // The parser comparison comes first because it is cheap; the selector is tried only on pages
      // that would conflict. Ecosystems without an expected parser never produce a conflict.
      if (!expected || page.parser == *expected) continue;
      if (!hook.selector.matches({page.path, page.frontmatter, page.body})) continue;
      out.push_back(
          MixedParserConflict{page.path, page.parser, hook.name, hook.ecosystem, std::string(*expected), hook.stage});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const MixedParserConflict& a, const MixedParserConflict& b) {
    if (a.page != b.page) return path_less(a.page, b.page);
    // Stages are ordered by their text, not by their enum values, so reordering HookStage leaves
    // the output unchanged.
    if (a.stage != b.stage) return config::to_string(a.stage) < config::to_string(b.stage);
    return a.hook < b.hook;
  });
  return out;
}

// Names are passed through text::for_terminal only here, where they become text; the conflict
// keeps the raw values that sorting and grouping compare.
HookFailureReport mixed_parser_report(const MixedParserConflict& c) {
  const std::string page = text::for_terminal(c.page);
  const std::string parser = text::for_terminal(c.page_parser);
  const std::string hook = text::for_terminal(c.hook);
  return HookFailureReport(fmt::format("mixed-parser configuration on {}", page))
      .with_context(fmt::format("page parser: {} (resolved from frontmatter / [parse] config)", parser))
      .with_context(fmt::format("hook '{}' ({}): ecosystem = \"{}\" (expects parser \"{}\")", hook,
                                config::to_string(c.stage), c.ecosystem, c.expected_parser))
      .with_detail(fmt::format("selected parser \"{}\" \u2260 expected parser \"{}\"", parser, c.expected_parser))
      .with_likely_cause(
          "ecosystem adapters operate on their native AST shape; running them \n"
          "on a page produced by a different parser yields undefined output.")
      .with_hint(fmt::format("pick one: set `parser: {}` in the page's frontmatter, \n"
                             "move the page out of the hook's selector scope, \n"
                             "or remove / disable the '{}' hook for pages using \"{}\". \n"
                             "Under `skav build --strict-parsers` this warning is fatal.",
                             c.expected_parser, hook, parser));
}

// One warning per hook and stage, at its first page: a hook whose selector
// takes a whole folder would otherwise repeat it for every page there.
std::string render_mixed_parser_warnings(const std::vector<MixedParserConflict>& conflicts) {
  constexpr std::size_t kPagesNamed = 5;
  struct Group {
    // Points into `conflicts`, which must stay unchanged while the groups are in use.
    const MixedParserConflict* first;
    std::vector<std::string_view> others;
  };
  std::vector<Group> groups;
  for (const MixedParserConflict& c : conflicts) {
    // Groups keep the order in which their first conflict appears, so sorted input gives reports
    // ordered by first page.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.first->hook == c.hook && g.first->stage == c.stage; });
    // A page is counted once per group even if it occurs again. A hook in conflict on 8 pages
    // gives one report titled with the first page and a line "the same on 7 more page(s)" that
    // names five and ends in an ellipsis.
    if (it == groups.end()) groups.push_back({&c, {}});
    else if (it->first->page != c.page && std::find(it->others.begin(), it->others.end(), c.page) == it->others.end())
      it->others.push_back(c.page);
  }
  std::string out;
  for (const Group& g : groups) {
    if (!out.empty()) out += "\n";
    HookFailureReport report = mixed_parser_report(*g.first);
    if (!g.others.empty()) {
      std::string named;
      for (std::size_t i = 0; i < g.others.size() && i < kPagesNamed; ++i)
        named += (i ? ", " : "") + text::for_terminal(g.others[i]);
      if (g.others.size() > kPagesNamed) named += ", \u2026";
      // Added last, so it follows the parser and hook lines in the context block and still comes
      // before the details.
      report = std::move(report).with_context(fmt::format("the same on {} more page(s): {}", g.others.size(), named));
    }
    out += report.render(1);
  }
  return out;
}

Result<std::vector<MixedParserConflict>> check_mixed_parsers(const std::string& vault_root,
                                                             const std::optional<std::string>& theme_hooks_dir,
                                                             const std::vector<std::string>& page_paths,
                                                             std::vector<std::string>& warnings) {
  auto plans = plan_all_stages(vault_root, theme_hooks_dir);
  if (!plans) {
    warnings.push_back("warning: hook composition failed during mixed-parser check: " +
                       text::for_terminal(plans.error().display()));
    // An empty list, not an error, so a caller goes on with its work; the warning is the only sign
    // that nothing was checked.
    return std::vector<MixedParserConflict>{};
  }
  // Loaded before the hooks are looked at, so a broken configuration is reported even in a vault
  // without adapter hooks. The globs are compiled once and reused for each page.
  auto config = config::ParseConfig::load(vault_root);
  if (!config) return fail(config.error().to_error());
  auto compiled = config::ParseConfig::compile_globs(*config);
  if (!compiled) return fail(compiled.error().to_error());

  std::vector<MixedParserHook> hooks;
  for (const StagePlan& plan : *plans) {
    for (const PlannedHook& h : plan.hooks) {
      // Hooks that can never conflict are dropped early, which saves compiling their selectors and
      // lets the check end below without reading pages.
      if (!h.ecosystem || !expected_parser(*h.ecosystem)) continue;
      // A manifest that does not load leaves the default selection; the
      // ecosystem comes from the plan either way.
      predicate::SelectSpec spec = hook_select_spec(h).value_or(predicate::SelectSpec{});
      auto selector = predicate::compile_selector(spec);
      if (!selector) {
        warnings.push_back(fmt::format("warning: skipping mixed-parser check for hook '{}': {}",
                                       text::for_terminal(h.id), text::for_terminal(selector.error().display())));
        // Only this hook goes unchecked; the others are still compared with the pages.
        continue;
      }
      hooks.push_back(MixedParserHook{h.id, *h.ecosystem, std::move(*selector), h.stage});
    }
  }
  // Without adapter hooks no page file has to be read.
  if (hooks.empty()) return std::vector<MixedParserConflict>{};

  // One slot per path, filled by index, so the order of `page_paths` is kept whatever order the
  // callback is called in. A page that is passed over leaves its slot empty.
  std::vector<std::optional<MixedParserPage>> read(page_paths.size());
  for_each_selector_page(vault_root, page_paths, [&](std::size_t i, SelectorPage& p) {
    MixedParserPage page;
    // parser_for needs the path, so this must come before the path is moved out of `p` below.
    page.parser = config::ParseConfig::parser_for(&p.frontmatter(), p.path, *compiled);
    page.frontmatter = p.frontmatter();
    page.body = std::string(p.body());
    page.path = std::move(p.path);
    read[i] = std::move(page);
  });
  std::vector<MixedParserPage> pages;
  for (auto& p : read) {
    if (p) pages.push_back(std::move(*p));
  }
  return find_mixed_parser_conflicts(pages, hooks);
}

Result<std::vector<MixedParserConflict>> mixed_parser_conflicts(const std::string& vault_root,
                                                                const std::optional<std::string>& theme_hooks_dir,
                                                                const std::vector<types::ParsedFile>& files,
                                                                const LogSink& log) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const types::ParsedFile& f : files) paths.push_back(f.path);
  std::vector<std::string> warnings;
  auto conflicts = check_mixed_parsers(vault_root, theme_hooks_dir, paths, warnings);
  // Logged before the result is returned, so warnings gathered ahead of an error are shown too.
  for (const std::string& w : warnings) log_line(log, w);
  return conflicts;
}

}  // namespace composition
}  // namespace skav::hooks
