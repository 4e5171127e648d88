/*
 * Checks how external tools that hooks depend on are found, versioned and reported. Shell scripts
 * in a temporary bin folder play the tools, and the probe gets an explicit SearchPath, so the
 * results do not depend on what the machine has installed. The tests go from the inside out:
 * parsing a version from text, probing one tool into a variant, then check_all, which joins the
 * probes with the configured hooks and the plugins found on disk. The adapter table is used by
 * position, so its order of pandoc, mdbook, remark matters here.
 */
#include "hooks/ecosystem/ecosystem.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "config/temp_dir.hpp"

namespace {

using namespace skav::hooks::ecosystem;
using skav::config::testing::TempDir;

// A stand-in tool on a test PATH that prints `output` for --version.
void stand_in(const TempDir& dir, const std::string& name, const std::string& script) {
  // The body does not look at its arguments, so the tool gives the same answer to any call.
  dir.write("bin/" + name, "#!/bin/sh\n" + script + "\n");
  ::chmod(dir.file("bin/" + name).c_str(), 0755);
}

SearchPath path_of(const TempDir& dir) { return SearchPath{dir.file("bin")}; }

TEST(Ecosystem, VersionParsing) {
  struct Case {
    std::string text;
    std::optional<Version> want;
  };
  const std::vector<Case> cases = {
      {"pandoc 3.1.9", Version{3, 1, 9}},
      {"v18.19.0", Version{18, 19, 0}},
      {"mdbook v0.4.36", Version{0, 4, 36}},
      {"2.11", Version{2, 11, 0}},
      {"pandoc 2.9.2.1", Version{2, 9, 2}},
      {"18", std::nullopt},
      {"99999999999.1", std::nullopt},        // major overflows
      {"1.2.99999999999", Version{1, 2, 0}},  // patch overflows: 0
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
}

TEST(Ecosystem, ProbeOutcomes) {
  struct Case {
    std::string script;
    std::string adapter;  // pandoc or remark
    std::string want;     // the variant and its main text
  };
  // A tool below its minimum is WrongVersion, as 2.10.99 is against 2.11. Output that cannot be
  // read, or a non-zero exit, is a ProbeError instead. Blank lines before the version line are
  // passed over.
  const std::vector<Case> cases = {
      {"echo 'pandoc 3.1.9'; echo 'Features: +server'", "pandoc", "detected:pandoc 3.1.9"},
      {"echo; echo '   '; echo 'pandoc 2.11'", "pandoc", "detected:pandoc 2.11"},
      {"echo 'pandoc 2.10.99'", "pandoc", "wrong:upgrade `pandoc` to ≥ 2.11; see install pandoc"},
      {"echo v16.20.0", "remark", "wrong:upgrade `node` to ≥ 18.0.0; see install Node.js"},
      {"echo 18", "remark", "error:could not parse version from `node --version` output \"18\""},
      {"true", "pandoc", "error:`pandoc --version` produced no recognisable version line: \"\""},
      {"echo oops >&2; exit 3", "pandoc", "error:`pandoc --version` exited 3 (stderr: oops)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The remark adapter sits at index 2 and its binary is node, so the script is installed under
    // the adapter's own binary name.
    const auto& adapter = c.adapter == "pandoc" ? kAdapters[0] : kAdapters[2];
    stand_in(dir, std::string(adapter.binary), c.script);
    const ToolProbe probe = probe_tool(adapter, path_of(dir));
    std::string got;
    if (const auto* d = std::get_if<Detected>(&probe)) {
      // Detected carries the tool's whole version line, not the parsed numbers.
      got = "detected:" + d->version;
      EXPECT_EQ(d->executable, dir.file("bin/" + std::string(adapter.binary)));
    } else if (const auto* w = std::get_if<WrongVersion>(&probe)) {
      got = "wrong:" + w->hint;
    } else if (const auto* e = std::get_if<ProbeError>(&probe)) {
      got = "error:" + e->message;
    } else {
      // No row expects this outcome, so a tool that is not found fails the prefix check below.
      got = "missing";
    }
    EXPECT_TRUE(got.starts_with(c.want)) << c.script << "\n got " << got;
  }
}

TEST(Ecosystem, MissingToolAndRelativePathEntriesAreNotSearched) {
  TempDir dir;
  stand_in(dir, "pandoc", "echo pandoc 3.0");
  // A relative entry naming the folder, and an empty entry, never count.
  for (const char* path : {"", ":", "bin"}) {
    const ToolProbe probe = probe_tool(kAdapters[0], SearchPath{path});
    const auto* m = std::get_if<Missing>(&probe);
    ASSERT_NE(m, nullptr) << path;
    EXPECT_TRUE(m->hint.starts_with("install pandoc (≥ 2.11): ")) << m->hint;
  }
  // A search path with no value at all also gives Missing rather than an error.
  EXPECT_TRUE(std::holds_alternative<Missing>(probe_tool(kAdapters[0], SearchPath{std::nullopt})));
}

TEST(Ecosystem, ReportCountsHooksListsPluginsAndTellsUnmetRequirements) {
  TempDir dir;
  stand_in(dir, "pandoc", "echo pandoc 3.1.9");
  // node is missing; mdbook plugins on two path entries, one with .exe.
  dir.write("bin2/mdbook-katex.exe", "x");
  // The same plugin as mdbook-katex.exe in bin2: once the extension is dropped the two names are
  // equal and the report lists one.
  dir.write("bin/mdbook-katex", "x");
  dir.write("bin/mdbook-", "x");
  dir.write("bin/mdbook-dir/keep", "x");  // a directory: not a plugin
  dir.write("vault/node_modules/remark-gfm/package.json", "{}");
  dir.write("vault/node_modules/remark-toc/package.json", "{}");
  // A plain file with the right prefix is not a package, so it must stay out of the remark
  // plugins.
  dir.write("vault/node_modules/remark-notes.txt", "file");
  dir.write("vault/.skav/hooks/transform.d/cite.lua", "x");
  auto hook = [](std::string id, std::optional<std::string> eco, std::string path) {
    return PlannedHook{.id = std::move(id), .path = std::move(path), .ecosystem = std::move(eco)};
  };
  // Three of the five hooks count: two for pandoc and one for remark. The `skav-native` hook and
  // the one without an ecosystem belong to no adapter. Of the pandoc hooks, just cite.lua exists
  // on disk.
  const std::vector<PlannedHook> hooks = {
      hook("cite", "pandoc", dir.file("vault/.skav/hooks/transform.d/cite.lua")),
      hook("gone", "pandoc", dir.file("vault/.skav/hooks/transform.d/gone")),
      hook("gfm", "remark", dir.file("vault/.skav/hooks/transform.d/gfm.js")),
      hook("native", "skav-native", dir.file("x")),
      hook("plain", std::nullopt, dir.file("y")),
  };
  const SearchPath search{dir.file("bin") + ":" + dir.file("bin2")};
  const EcosystemReport report = check_all(dir.file("vault"), hooks, search);
  ASSERT_EQ(report.entries.size(), 3u);
  EXPECT_EQ(report.hooks_configured_total, 3u);
  EXPECT_EQ(report.entries[0].configured, 2u);
  // For pandoc a plugin is a configured hook whose file exists, so `gone` is counted as configured
  // but not listed.
  EXPECT_EQ(report.entries[0].available_plugins, (std::vector<std::string>{"cite"}));
  EXPECT_EQ(report.entries[1].available_plugins, (std::vector<std::string>{"mdbook-", "mdbook-katex"}));
  EXPECT_EQ(report.entries[2].available_plugins, (std::vector<std::string>{"remark-gfm", "remark-toc"}));
  EXPECT_EQ(report.entries[2].status, EcosystemStatusKind::Missing);
  EXPECT_TRUE(report.entries[2].hint->starts_with("install Node.js (≥ 18): "));
  // remark is both missing and wanted by a hook. mdbook is missing too, but nothing is configured
  // for it.
  EXPECT_TRUE(report.has_unmet_requirements());

  auto json = skav::json::to_compact(report);
  ASSERT_TRUE(json.has_value());
  // The mdbook entry goes straight from status to configured: version and executable are left out
  // when the tool was not found.
  EXPECT_TRUE(json->starts_with(
      "{\"entries\":[{\"id\":\"pandoc\",\"status\":\"detected\",\"version\":\"pandoc 3.1.9\",\"executable\":\"" +
      dir.file("bin/pandoc") +
      "\",\"configured\":2,\"available_plugins\":[\"cite\"]},{\"id\":\"mdbook\","
      "\"status\":\"missing\",\"configured\":0,"))
      << *json;
  EXPECT_TRUE(json->ends_with(",\"hooks_configured_total\":3}")) << *json;

  // Without the remark hook a missing node is no unmet requirement.
  const std::vector<PlannedHook> pandoc_only(hooks.begin(), hooks.begin() + 2);
  EXPECT_FALSE(check_all(dir.file("vault"), pandoc_only, search).has_unmet_requirements());
}

}  // namespace
