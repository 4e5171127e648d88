// The build pipeline as a library call: its lines reach the caller's sink
// in order, and the hooks gate and follow the build.
#include "site/publish.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace skav::site {
namespace {

using skav::testing::TempDir;

// The outcome of one publish run, with the logged lines and the built hook's own line in a single
// list, so that their order can be compared.
struct Published {
  Result<BuildReport> report;
  std::vector<std::string> lines;
};

Published publish_vault(const TempDir& tmp) {
  auto v = vault::load({.dir = tmp.file("vault"), .no_cache = true});
  EXPECT_TRUE(v) << (v ? "" : v.error().report());
  // Starts out as a failure, so a vault that does not load returns a failed report instead of an
  // unset one.
  Published p{fail("not loaded"), {}};
  if (!v) return p;
  PublishOptions options{.out_dir = tmp.file("out"), .brotli = false, .threads = 1};
  options.log = [&](std::string_view line) { p.lines.emplace_back(line); };
  // Adds its line to the same list as the log sink, which marks the moment of the call among the
  // logged lines.
  options.built = [&](const BuildReport& r) {
    p.lines.push_back("built " + std::to_string(r.pages));
    return Status{};
  };
  p.report = publish(*v, options);
  // Emptied while the loaded vault is still alive; v is a local and ends with this function.
  if (p.report) p.report->held.reset();
  return p;
}

// Returns the index of the first line with this prefix, or the list's size if there is none.
// Callers therefore test for a match by comparing with the size.
std::size_t line_starting(const std::vector<std::string>& lines, std::string_view start) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(start, 0) == 0) return i;
  return lines.size();
}

TEST(Publish, LinesReachTheCallersSinkAndTheSummaryComesBeforeThePostBuildHook) {
  TempDir tmp;
  tmp.write("vault/Home.md", "# Home\n\nSee [[Plan]].\n");
  tmp.write("vault/Plan.md", "# Plan\n");
  // A non-zero exit after the build only produces a warning: the report is still good and counts
  // both pages.
  tmp.script("vault/.skav/hooks/post-build", "#!/bin/sh\necho oops >&2\nexit 4\n");
  const Published p = publish_vault(tmp);
  ASSERT_TRUE(p.report) << p.report.error().report();
  EXPECT_EQ(p.report->pages, 2u);
  const std::size_t built = line_starting(p.lines, "built 2");
  const std::size_t warned = line_starting(p.lines, "warning: post-build hook '");
  ASSERT_LT(built, p.lines.size());
  ASSERT_LT(warned, p.lines.size());
  // A missing summary fails here as well, since its index would be the list's size, which is never
  // below built.
  EXPECT_LT(line_starting(p.lines, "skav build  →  2 pages"), built);
  EXPECT_LT(built, warned);
  EXPECT_NE(p.lines[warned].find("(vault) exited with code 4"), std::string::npos) << p.lines[warned];
  ASSERT_LT(warned + 1, p.lines.size());
  EXPECT_EQ(p.lines[warned + 1], "  stderr: oops");
}

TEST(Publish, AFailingPreBuildHookRefusesBeforeAnythingIsWritten) {
  TempDir tmp;
  tmp.write("vault/Home.md", "# Home\n");
  tmp.script("vault/.skav/hooks/pre-build", "#!/bin/sh\necho nope >&2\nexit 3\n");
  const Published p = publish_vault(tmp);
  ASSERT_FALSE(p.report);
  EXPECT_EQ(p.report.error().message(), "pre-build hook failed, aborting build");
  // The whole list is compared, which also shows that the built callback did not run: its line
  // would be here.
  EXPECT_EQ(p.lines, (std::vector<std::string>{"error: pre-build hook 'pre-build' failed:", "nope"}));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("out")));
}

// The start of a server runs the same discovery and gate as the build:
// its lines reach the caller's sink, and the first failing hook ends it.
TEST(Publish, TheServersGatePointIsTheBuildsForItsOwnPoint) {
  TempDir tmp;
  tmp.write("vault/Home.md", "# Home\n");
  // The script echoes the variable, so the port 4321 in the logged lines shows that the value set
  // on the context reached the hook's environment.
  tmp.script("vault/.skav/hooks/pre-serve", "#!/bin/sh\necho \"port $SKAV_PORT\" >&2\nexit 5\n");
  auto v = vault::load({.dir = tmp.file("vault"), .no_cache = true});
  ASSERT_TRUE(v) << v.error().report();
  std::vector<std::string> lines;
  const LogSink log = [&](std::string_view line) { lines.emplace_back(line); };
  const ThemeHooks found = theme_hooks(v->root, *config::ResolvedTheme::of("default"), false, false, log);
  EXPECT_EQ(found.set.for_point("pre-serve").size(), 1u);
  const Status s = run_gate_point(
      "pre-serve", "serve", found.set, *v, "default",
      [](config::HookContext& ctx) { return hooks::lifecycle::set_pre_serve(ctx, 4321); }, false, log);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "pre-serve hook failed, aborting serve");
  EXPECT_EQ(lines, (std::vector<std::string>{"error: pre-serve hook 'pre-serve' failed:", "port 4321"}));

  // Without a hook for the point nothing runs and nothing is said.
  lines.clear();
  EXPECT_TRUE(run_gate_point(
      "pre-build", "build", found.set, *v, "default",
      [](config::HookContext& ctx) { return hooks::lifecycle::set_pre_build(ctx, "out"); }, false, log));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace skav::site
