/*
 * Pins the exact results of reading hook manifests, building the JSON sent to hooks, and wording
 * day counts. One TOML file serves two readers: CompositionManifest takes identity, ordering and
 * contract keys, while load_hook_manifest_text takes run settings and ecosystem fields. They
 * differ on purpose-built inputs such as dates, over-long arrays and non-UTF-8 bytes, so each has
 * its own expectations. Most tests are tables of input text and full expected message, which makes
 * wording, trailing newlines and error precedence part of the contract. File-based cases write
 * into a TempDir and go through the same parsing.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "config/composition.hpp"
#include "config/hook_manifest.hpp"
#include "config/hook_payload.hpp"
#include "config/humanise.hpp"
#include "support/json_member.hpp"
#include "temp_dir.hpp"

namespace skav::config {
namespace {

using testing::TempDir;

// --- composition manifest -------------------------------------------------------------

TEST(CompositionManifest, SkipsTheOtherReadersKeys) {
  // Mixes keys of both readers. Stage, mode, timeout_ms, exec, [select] and the extra contract
  // flags must leave no trace in the result, so one file can feed both.
  const char* scaffold =
      "stage = \"transform\"\nmode = \"persistent\"\ntimeout_ms = 100\nextension_id = \"callouts\"\nexec = 'x'\n"
      "[select]\ninclude = [\"**/*.md\"]\n[contract]\npreserves = []\nidempotent = true\nmay_restructure = false\n";
  auto m = CompositionManifest::from_toml(scaffold);
  ASSERT_TRUE(m) << m.error().display();
  CompositionManifest want;
  want.extension_id = "callouts";
  // An empty preserves list is present, not absent. The equality below therefore needs an engaged
  // vector with no elements; a default ContractTable would lose that difference.
  want.contract = ContractTable{std::vector<std::string>{}};
  EXPECT_EQ(*m, want);
  EXPECT_EQ(*CompositionManifest::from_toml(""), CompositionManifest{});
}

TEST(CompositionManifest, ValueForms) {
  // Tables may also be written as arrays, read by position: first before, then after. The third
  // element is dropped here, whereas the hook manifest loader refuses the same shape with "invalid
  // length 3".
  auto arrays = CompositionManifest::from_toml("ordering = [['a'], ['b'], ['ignored']]\ncontract = [['Wikilink']]\n");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->ordering->before, std::vector<std::string>{"a"});
  EXPECT_EQ(arrays->ordering->after, std::vector<std::string>{"b"});
  EXPECT_EQ(arrays->contract->preserves, std::vector<std::string>{"Wikilink"});
  // A bare date reaches this reader as a map holding none of the wanted keys, so both tables come
  // out present but empty. An enum may be a string or a table with the variant as its single key,
  // as in `{ mdast = {} }`.
  auto dates =
      CompositionManifest::from_toml("ordering = 1979-05-27\ncontract = 1979-05-27\nast_type = { mdast = {} }\n");
  ASSERT_TRUE(dates);
  EXPECT_EQ(*dates->ordering, OrderingTable{});
  EXPECT_EQ(dates->ast_type, AstType::Mdast);
  // `pandoc-types` is a second accepted spelling that yields PandocExt, which is why the
  // unknown-variant message lists five names.
  EXPECT_EQ(CompositionManifest::from_toml("ast_type = 'pandoc-types'")->ast_type, AstType::PandocExt);
  // An empty string counts as a given identifier; the parser doesn't turn it into an absent one.
  EXPECT_EQ(*CompositionManifest::from_toml("extension_id = ''")->extension_id, "");
}

TEST(CompositionManifest, Messages) {
  struct Row {
    const char* text;
    const char* message;
  };
  for (const Row& r : {
           Row{"ast_version = 1", "invalid type: integer `1`, expected a string"},
           Row{"ast_version = 1979-05-27", "invalid type: map, expected a string"},
           Row{"optional = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
           Row{"before = \"a\"", "invalid type: string \"a\", expected a sequence"},
           Row{"ordering = 5", "invalid type: integer `5`, expected struct OrderingTable"},
           Row{"ast_type = \"markdown\"",
               "unknown variant `markdown`, expected one of `skav-ext`, `mdast`, `mdast-ext`, `pandoc-ext`, "
               "`pandoc-types`"},
       }) {
    auto m = CompositionManifest::from_toml(r.text);
    ASSERT_FALSE(m) << r.text;
    std::string d = m.error().display();
    // Cuts out the last line. The text ends in a newline, so the search starts at size - 2 to step
    // over it: for "ab\ncd\n" it starts at 4, finds the newline at 2, and substr(3) gives "cd\n".
    EXPECT_EQ(d.substr(d.rfind('\n', d.size() - 2) + 1), std::string(r.message) + "\n") << d;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The column is left open because it differs between rows.
    EXPECT_EQ(d.rfind("TOML parse error at line 1, column ", 0), 0u) << d;
  }
}

TEST(CompositionManifest, Identifiers) {
  // The name is cut at its first dot that isn't the leading character, and a prefix of digits plus
  // hyphen is removed: 10-callouts.py gives callouts, 12-.sh gives nothing. Without the hyphen the
  // digits stay (10callouts, 2024), and a non-numeric prefix stays too (pre-parse).
  for (auto [file, id] : std::vector<std::pair<const char*, const char*>>{{"10-callouts.py", "callouts"},
                                                                          {"callouts.lua", "callouts"},
                                                                          {"my.filter.py", "my"},
                                                                          {"callouts.min.py", "callouts"},
                                                                          {"10callouts", "10callouts"},
                                                                          {"2024", "2024"},
                                                                          {"pre-parse", "pre-parse"},
                                                                          {"12-.sh", ""},
                                                                          {".hidden", ".hidden"}}) {
    EXPECT_EQ(derive_extension_id(file), id) << file;
  }
}

TEST(CompositionManifest, FoundBesideTheHook) {
  TempDir dir;
  dir.write("10-x.sh", "#!/bin/sh\n");
  dir.write("10-x.toml", "ast_type = 5\n");  // not this hook's manifest
  // The manifest name is the full hook file name plus .toml, so 10-x.toml is passed over. Finding
  // no manifest is a success with manifest_path unset, and planning then falls back to defaults
  // and the file name.
  auto none = read_composition_manifest(dir.file("10-x.sh"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->manifest_path);
  PlannedManifestValues plain = plan_manifest_values("10-x.sh", *none);
  EXPECT_EQ(plain.identifier, "x");
  EXPECT_EQ(plain.ast_type, AstType::SkavExt);
  EXPECT_TRUE(plain.preserves.empty());

  // Unreadable as text: every key absent, the manifest still recorded.
  dir.write("10-x.sh.toml", "\xff\xfe");
  // Bytes 0xff 0xfe are not valid UTF-8. This reader still succeeds and keeps the path, so the
  // plan gets its identifier from the file name; load_hook_manifest treats such content as an
  // error.
  auto unreadable = read_composition_manifest(dir.file("10-x.sh"));
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->manifest_path, dir.file("10-x.sh.toml"));
  EXPECT_EQ(plan_manifest_values("10-x.sh", *unreadable).identifier, "x");

  dir.write("10-x.sh.toml", "ast_type = 'mdast'\nbefore = ['b']\noptional = true\n[ordering]\nbefore = ['a', 'b']\n");
  auto found = read_composition_manifest(dir.file("10-x.sh"));
  ASSERT_TRUE(found);
  PlannedManifestValues v = plan_manifest_values("10-x.sh", *found);
  // The [ordering] list comes first and the top-level list is appended without removing
  // duplicates: [a, b] followed by [b] gives a, b, b.
  EXPECT_EQ(v.before, (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_TRUE(v.optional);
  // With mdast and no [contract] table the plan fills in these three names, while the plan made
  // without a manifest had an empty list.
  EXPECT_EQ(v.preserves, (std::vector<std::string>{"Wikilink", "Embed", "TvlBlock"}));
  EXPECT_EQ(v.manifest_path, dir.file("10-x.sh.toml"));

  dir.write("10-x.sh.toml", "optional = 'yes'\n");
  auto bad = read_composition_manifest(dir.file("10-x.sh"));
  ASSERT_FALSE(bad);
  // The value starts at column 12 because `optional = ` takes eleven characters, and five carets
  // cover 'yes' with its quotes. Wrapped with the file path, the message has no final newline,
  // unlike the bare parse error checked above.
  EXPECT_EQ(bad.error().display(),
            "failed to parse hook manifest " + dir.file("10-x.sh.toml") +
                ": TOML parse error at line 1, column 12\n  |\n1 | optional = 'yes'\n  |            ^^^^^\n"
                "invalid type: string \"yes\", expected a boolean");
}

// --- the whole manifest -------------------------------------------------------------------

std::string hooks_load_error(const char* text) {
  // Gives a plain word on success, so a row that parses unexpectedly shows up as a readable
  // mismatch and error() is never called on a successful result.
  auto m = load_hook_manifest_text(text);
  return m ? "loaded" : m.error();
}

TEST(HookManifest, DefaultsOfTheLoader) {
  auto m = load_hook_manifest_text("timeout_ms = 250\n");
  ASSERT_TRUE(m) << m.error();
  // Only timeout_ms was written, so the remaining values here are the loader's defaults. Changing
  // a default changes how existing short manifests run.
  EXPECT_EQ(m->mode, HookMode::OneShot);
  EXPECT_EQ(m->timeout_ms, 250u);
  EXPECT_EQ(m->memory_mib, 64u);
  EXPECT_EQ(m->include, std::vector<std::string>{"**/*.md"});
  EXPECT_FALSE(m->ecosystem);

  // Exercises the less common forms together. A date given for extension_id becomes its text here,
  // not a map as in the composition reader, and mode may be a table keyed by the variant.
  auto full = load_hook_manifest_text(
      "stage = 'transform'\nmode = { persistent = [] }\nextension_id = 1979-05-27\nbefore = ['b']\n"
      "[ordering]\nbefore = ['a', 'b']\n[select]\ninclude = []\nrequire_probe_match = 'all'\n"
      "[contract]\nexpansion_bound = 2\npreserves = ['Wikilink']\n");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->mode, HookMode::Persistent);
  EXPECT_EQ(full->extension_id, "1979-05-27");
  EXPECT_EQ(full->before, (std::vector<std::string>{"a", "b", "b"}));
  // An explicit empty include list is kept; the default pattern applies only when the key is
  // absent, as the [select] table with just an exclude shows further down.
  EXPECT_TRUE(full->include.empty());
  EXPECT_TRUE(full->require_all_probes);
  EXPECT_EQ(full->contract.expansion_bound, 2.0f);
  EXPECT_FALSE(full->contract.idempotent);
  EXPECT_EQ(load_hook_manifest_text("[select]\nexclude = ['x']\n")->include, std::vector<std::string>{"**/*.md"});
  // -1e300 lies far outside float range. Narrowing gives negative infinity and the manifest still
  // loads, so code using the bound can't assume it is finite or positive.
  EXPECT_EQ(load_hook_manifest_text("[contract]\nexpansion_bound = -1e300\n")->contract.expansion_bound,
            -std::numeric_limits<float>::infinity());
}

TEST(HookManifest, MessagesWithoutPositions) {
  struct Row {
    const char* text;
    const char* display;
  };
  // Value errors end with the dotted key path instead of a line and column. 4294967296 is 2^32,
  // one past the largest u32. Dates are reported as strings, and an array with three elements for
  // [ordering] is an error. The rows with zz and aa place the undeclared key on either side of
  // `after` alphabetically, and the bad value is reported both times.
  for (const Row& r : {
           Row{"mode = 'Persistent'\n",
               "unknown variant `Persistent`, expected `one-shot` or `persistent`\nin `mode`\n"},
           Row{"stage = 1\n", "invalid type: unit variant, expected string only\nin `stage`\n"},
           Row{"timeout_ms = -1\n", "invalid value: integer `-1`, expected u32\nin `timeout_ms`\n"},
           Row{"timeout_ms = 4294967296\n", "invalid value: integer `4294967296`, expected u32\nin `timeout_ms`\n"},
           Row{"[select]\ninclude = '*.md'\n",
               "invalid type: string \"*.md\", expected a sequence\nin `select.include`\n"},
           Row{"ordering = [[], [], []]\n", "invalid length 3, expected fewer elements in array\nin `ordering`\n"},
           Row{"[contract]\nexpansion_bound = '2'\n",
               "invalid type: string \"2\", expected f32\nin `contract.expansion_bound`\n"},
           Row{"after = 5\nzz = 1\n", "invalid type: integer `5`, expected a sequence\nin `after`\n"},
           Row{"optional = 1979-05-27\n", "invalid type: string \"1979-05-27\", expected a boolean\nin `optional`\n"},
           // An undeclared key beside a bad value hides nothing.
           Row{"after = 5\naa = 1\n", "invalid type: integer `5`, expected a sequence\nin `after`\n"},
           Row{"[ordering]\nfirst = []\n", "unknown field `first`, expected `before` or `after`\nin `ordering`\n"},
       }) {
    EXPECT_EQ(hooks_load_error(r.text), r.display) << r.text;
  }
  std::string syntax = hooks_load_error("a = 1\na = 2\n");
  EXPECT_EQ(syntax.rfind("TOML parse error at line 2, column 1\n", 0), 0u) << syntax;
}

// Without an ecosystem, keys the manifest does not declare are read past
// and named; [ordering] and the ecosystem records still refuse them.
TEST(HookManifest, UndeclaredKeysAreIgnoredAndNamed) {
  struct Row {
    const char* text;
    std::vector<std::string> ignored;
  };
  // Ignored keys are listed in the order written (zz before aa), with nested ones as dotted paths.
  // An unknown table is named once, so [extra] gives `extra` and not `extra.x`. The composition
  // reader's ast_version is neither listed nor type-checked here. An ecosystem doesn't stop
  // unknown keys inside [select] from being merely ignored.
  for (const Row& r : {
           Row{"timeout = 5\n", {"timeout"}},
           Row{"ast_version = 1979-05-27\nzz = 1\naa = 'x'\n", {"zz", "aa"}},
           Row{"color = 'red'\ntimeout_ms = 250\n[select]\nincludes = []\ninclude = ['a/**']\n",
               {"color", "select.includes"}},
           Row{"[contract]\npreserves = ['Wikilink']\nnote = 'x'\n", {"contract.note"}},
           Row{"[extra]\nx = 1\n", {"extra"}},
           Row{"ecosystem = 'mdbook'\nexec = 'x'\n[select]\nflavour = 1\n", {"select.flavour"}},
           Row{"timeout_ms = 250\n", {}},
       }) {
    auto m = load_hook_manifest_text(r.text);
    ASSERT_TRUE(m) << r.text << m.error();
    EXPECT_EQ(m->ignored_keys, r.ignored) << r.text;
  }
  // Unknown keys must not cost their neighbours: timeout_ms and select.include are still read
  // although `color` and `select.includes` are skipped.
  auto m = load_hook_manifest_text("color = 'red'\ntimeout_ms = 250\n[select]\nincludes = []\ninclude = ['a/**']\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->timeout_ms, 250u);
  EXPECT_EQ(m->include, std::vector<std::string>{"a/**"});
}

TEST(HookManifest, EcosystemPart) {
  struct Row {
    const char* text;
    const char* display;
  };
  // The rows also fix which error wins. Pandoc's exec and lua_filter rules are reported before a
  // bad timeout_ms, which shows only once the ecosystem fields are in order. With zeta written
  // before scope, scope is the one named, so text order doesn't decide. Errors inside ecosystem
  // fields carry no "in `key`" line, while the ecosystem tag and shared keys do.
  for (const Row& r : {
           Row{"ecosystem = 'mdbook'\nexec = 'x'\ntimeout = 5\n",
               "unknown field `timeout`, expected `exec` or `scope`\n"},
           Row{"ecosystem = 'Pandoc'\n",
               "unknown variant `Pandoc`, expected one of `pandoc`, `mdbook`, `remark`, `skav-native`\nin "
               "`ecosystem`\n"},
           Row{"ecosystem = 3\n", "invalid type: integer `3`, expected variant identifier\nin `ecosystem`\n"},
           Row{"ecosystem = 'remark'\n", "missing field `package`\n"},
           Row{"ecosystem = 'mdbook'\n", "missing field `exec`\n"},
           Row{"ecosystem = 'skav-native'\nexec = 'x'\n", "unknown field `exec`, there are no fields\n"},
           Row{"ecosystem = 'pandoc'\nexec = 'x'\nlua_filter = 'f.lua'\ntimeout_ms = -1\n",
               "pandoc manifest declares both `exec` and `lua_filter`; they are mutually exclusive \u2014 pick one"},
           Row{"ecosystem = 'pandoc'\ntimeout_ms = -1\n",
               "pandoc manifest must declare `exec = \"<filter-binary>\"` or `lua_filter = \"<path>\"`"},
           Row{"ecosystem = 'pandoc'\nexec = 'x'\nzeta = 1\nscope = 'page'\n",
               "unknown field `scope`, expected one of `exec`, `args`, `lua_filter`\n"},
           Row{"ecosystem = 'pandoc'\nexec = 'x'\nargs = '-v'\n", "invalid type: string \"-v\", expected a sequence\n"},
           Row{"ecosystem = 'mdbook'\nexec = 'x'\nscope = 'Vault'\n",
               "unknown variant `Vault`, expected `page` or `vault`\n"},
           Row{"ecosystem = 'mdbook'\nexec = 'x'\nscope = 1\n", "invalid type: integer `1`, expected string or map\n"},
           Row{"ecosystem = 'mdbook'\nexec = 'x'\nscope = {}\n",
               "invalid value: map, expected map with a single key\n"},
           Row{"ecosystem = 'mdbook'\nexec = 'x'\ntimeout_ms = -1\n",
               "invalid value: integer `-1`, expected u32\nin `timeout_ms`\n"},
       }) {
    EXPECT_EQ(hooks_load_error(r.text), r.display) << r.text;
  }
  // lua_filter alone satisfies pandoc's either-or rule, a missing args becomes an empty list, and
  // shared keys such as stage are still read beside the ecosystem.
  auto lua = load_hook_manifest_text("ecosystem = 'pandoc'\nlua_filter = 'filters/x.lua'\nstage = 'transform'\n");
  ASSERT_TRUE(lua) << lua.error();
  ASSERT_TRUE(lua->ecosystem);
  EXPECT_EQ(lua->ecosystem->tag(), "pandoc");
  EXPECT_TRUE(std::get<PandocManifestFields>(lua->ecosystem->fields).args.empty());
  EXPECT_EQ(lua->stage, HookStage::Transform);

  // The scope enum also accepts a map, but it needs exactly one key; the empty map is among the
  // failing rows above.
  auto scope = load_hook_manifest_text("ecosystem = 'mdbook'\nexec = 'x'\nscope = { vault = {} }\n");
  ASSERT_TRUE(scope) << scope.error();
  EXPECT_EQ(std::get<MdbookManifestFields>(scope->ecosystem->fields).scope, MdbookScope::Vault);

  auto remark = load_hook_manifest_text(
      "ecosystem = 'remark'\npackage = 'remark-x'\noptions = { zeta = 1, alpha = { when = 1979-05-27, list = [1, 'a'] "
      "} }\n");
  ASSERT_TRUE(remark) << remark.error();
  // Options are free-form and kept as a TOML value. Their keys come out sorted, alpha ahead of
  // zeta although written second, and a date nested inside is turned into a string.
  const auto& opts = std::get<RemarkManifestFields>(remark->ecosystem->fields).options;
  ASSERT_TRUE(opts && opts->is_table());
  EXPECT_EQ(opts->as_table().entries().front().key, "alpha");
  const toml::Value* when = skav::testing::member(opts->as_table(), "alpha").as_table().find("when");
  ASSERT_TRUE(when && when->is_string());
  EXPECT_EQ(when->as_string(), "1979-05-27");
}

TEST(HookManifest, Files) {
  TempDir dir;
  // Two levels of result: a missing file succeeds with an empty optional, so callers must test
  // both the result and its content before using the manifest.
  auto none = load_hook_manifest(dir.file("x.toml"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  dir.write("x.toml", "timeout_ms = 'x'\n");
  auto bad = load_hook_manifest(dir.file("x.toml"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "failed to parse hook manifest " + dir.file("x.toml") +
                                       ": invalid type: string \"x\", expected u32\nin `timeout_ms`\n");
  // Converting to the general error type keeps the text unchanged. A file that parses badly has
  // kind Invalid, while one that can't be read as text has kind Failure.
  EXPECT_EQ(bad.error().to_error().message(), bad.error().display());
  EXPECT_EQ(bad.error().to_error().kind(), ErrorKind::Invalid);
  // Keys read past are named once, with the file.
  dir.write("x.toml", "timeout = 5\n[select]\nincludes = []\n");
  std::vector<std::string> lines;
  {
    // The sink copies each line because a string_view doesn't own its text. `scope` is declared
    // after the sink and so destroyed before it, and `lines` outlives both for the check after the
    // block.
    const LogSink sink = [&](std::string_view line) { lines.emplace_back(line); };
    LogScope scope(sink);
    auto loaded = load_hook_manifest(dir.file("x.toml"));
    ASSERT_TRUE(loaded && *loaded);
  }
  // The expected vector has one element: both unknown keys share a single warning instead of
  // producing one each.
  EXPECT_EQ(lines, std::vector<std::string>{"Warning: ignoring unknown keys in hook manifest " + dir.file("x.toml") +
                                            ": `timeout`, `select.includes`"});
  dir.write("x.toml", "\xff");
  auto unreadable = load_hook_manifest(dir.file("x.toml"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(),
            "cannot read hook manifest " + dir.file("x.toml") + ": stream did not contain valid UTF-8");
  EXPECT_EQ(unreadable.error().to_error().kind(), ErrorKind::Failure);
}

// --- payloads ------------------------------------------------------------------------------

HookContext base_context() {
  // Sets just four fields and leaves the others at their defaults, so tests built on it show what
  // an untouched context writes.
  HookContext c;
  c.hook = "post-index";
  c.vault_root = "/v";
  c.skav_version = "0.6.1";
  return c;
}

TEST(HookPayload, PostIndexHasNineKeys) {
  // History and user are written as null when unset, and theme as an empty string, so hooks can
  // rely on those keys. Parts such as port, diagnostics and agent are left out altogether.
  EXPECT_EQ(*base_context().to_json(),
            "{\"hook\":\"post-index\",\"vault_root\":\"/v\",\"theme\":\"\",\"skav_version\":\"0.6.1\",\"pages\":[],"
            "\"stats\":{\"total_pages\":0,\"total_links\":0,\"dead_links\":0,\"orphans\":0},\"history\":null,"
            "\"user\":null,\"hook_depth\":0}");
}

TEST(HookPayload, OptionalPartsInOrder) {
  HookContext c = base_context();
  c.hook = "on-save";
  // Presence decides, not the value: port 0 and an empty check summary both appear in the output.
  c.port = 0;
  c.diagnostics = HookCheckSummary{};
  c.saved = HookSaved{"a\".md", "a\"\n", 3, SaidFlag{true}};
  c.user = HookUser::external_filesystem();
  c.agent = HookAgent{"t", {"p"}, 0};
  c.acl_violations = HookAclViolations{{{"p", "u", "edit", "no"}}};
  // Fields are filled by position: name, path, slug, frontmatter, outlinks, backlinks, orphan
  // flag. Reordering the struct would shift these values.
  HookPage page{"n",   "n.md", "n", json::Value(json::Value::Object{{"b", json::Value(1)}, {"a", json::Value(true)}}),
                {"x"}, {},     true};
  c.pages = {page};
  // Struct keys follow a fixed order, with port through saved between history and user, and agent
  // after hook_depth. Frontmatter keys are sorted instead, so b, a becomes a, b. The quote and
  // newline in `saved` must be escaped.
  EXPECT_EQ(*c.to_json(),
            "{\"hook\":\"on-save\",\"vault_root\":\"/v\",\"theme\":\"\",\"skav_version\":\"0.6.1\","
            "\"pages\":[{\"name\":\"n\",\"path\":\"n.md\",\"slug\":\"n\",\"frontmatter\":{\"a\":true,\"b\":1},"
            "\"outlinks\":[\"x\"],\"backlinks\":[],\"is_orphan\":true}],"
            "\"stats\":{\"total_pages\":0,\"total_links\":0,\"dead_links\":0,\"orphans\":0},\"history\":null,"
            "\"port\":0,\"diagnostics\":{\"dead_links\":[],\"orphans\":[],\"syntax_errors\":[]},"
            "\"saved\":{\"file\":\"a\\\".md\",\"page\":\"a\\\"\\n\",\"content_length\":3,\"is_external\":true},"
            "\"user\":{\"id\":\"external:filesystem\",\"name\":\"(external)\",\"is_agent\":false,\"roles\":[],"
            "\"is_external\":true},\"hook_depth\":0,"
            "\"agent\":{\"task\":\"t\",\"target_pages\":[\"p\"],\"budget_tokens\":0},"
            "\"acl_violations\":{\"violations\":[{\"page\":\"p\",\"user_id\":\"u\",\"action\":\"edit\",\"reason\":"
            "\"no\"}]}}");

  // An empty SaidFlag drops is_external entirely, for both the saved file and the user, whereas
  // the plain boolean is_agent is written even when false.
  HookContext web = base_context();
  web.saved = HookSaved{"a.md", "a", 1, {}};
  web.user = HookUser{"u1", "Ann", false, {"editor"}, {}};
  std::string text = *web.to_json();
  EXPECT_NE(text.find("\"saved\":{\"file\":\"a.md\",\"page\":\"a\",\"content_length\":1},"
                      "\"user\":{\"id\":\"u1\",\"name\":\"Ann\",\"is_agent\":false,\"roles\":[\"editor\"]},"),
            std::string::npos)
      << text;
}

TEST(HookPayload, MergedFormIsSorted) {
  HookContext c = base_context();
  c.access_request = HookAccessRequest{"u", "Ann", "p", "2025-03-04T09:20:30Z"};
  // Extra members are merged over the context and win on a clash, so "post-index" becomes
  // "replaced". Keys are sorted at nested levels too, for example inside stats, unlike the fixed
  // order of to_json.
  std::string text = *c.to_merged_json({{"hook", json::Value("replaced")}, {"zz", json::Value(1)}});
  EXPECT_EQ(text,
            "{\"access_request\":{\"page\":\"p\",\"requested_at\":\"2025-03-04T09:20:30Z\",\"user_id\":\"u\","
            "\"user_name\":\"Ann\"},\"history\":null,\"hook\":\"replaced\",\"hook_depth\":0,\"pages\":[],"
            "\"skav_version\":\"0.6.1\",\"stats\":{\"dead_links\":0,\"orphans\":0,\"total_links\":0,"
            "\"total_pages\":0},\"theme\":\"\",\"user\":null,\"vault_root\":\"/v\",\"zz\":1}");
  // The id is built from the source, not from the display name.
  EXPECT_EQ(HookUser::external("Bob", "git").id, "external:git");
}

TEST(Humanise, DayCounts) {
  // The rows sit on the unit boundaries, and the numbers fit integer division: 29 / 7 gives 4w, 59
  // / 30 gives 1mo, 729 / 365 gives 1y. Months run until day 364, so 12mo is possible just before
  // 1y. Zero and negative counts both read as today.
  for (auto [n, want] : std::vector<std::pair<std::int64_t, const char*>>{{0, "today"},
                                                                          {-5, "today"},
                                                                          {1, "1d"},
                                                                          {6, "6d"},
                                                                          {7, "1w"},
                                                                          {13, "1w"},
                                                                          {29, "4w"},
                                                                          {30, "1mo"},
                                                                          {59, "1mo"},
                                                                          {364, "12mo"},
                                                                          {365, "1y"},
                                                                          {729, "1y"},
                                                                          {730, "2y"}}) {
    EXPECT_EQ(humanise_days(n), want) << n;
  }
}

}  // namespace
}  // namespace skav::config
