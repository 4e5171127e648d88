/*
 * Generates the starting files of a new hook: an executable skeleton, its TOML manifest, and a
 * fixture input with its golden, plus a Lua filter for the Pandoc ecosystem. scaffold_hook drives
 * it all: it validates the name, creates the directories, refuses to overwrite unless forced,
 * computes the golden, and only then writes. The text builders are pure functions of name,
 * language, stage and ecosystem, while `write` and `make_dirs` touch the disk and add the path to
 * errors. File names and places must match what find_hook and fixture_paths look for, since the
 * test harness later finds the files by them.
 */
#include "hooks/authoring/scaffold.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/json/writer.hpp"
#include "hooks/ast/json.hpp"
#include "hooks/ast/parse.hpp"
#include "types/state_dir.hpp"

namespace skav::hooks::authoring {

namespace {

// Put in the header of each skeleton and, with "#manifest" appended, in the manifest.
constexpr std::string_view kDocsUrl = "https://skav.dev/docs/hooks/authoring";

// Hook names are ASCII letters, digits, "_" and "-", so the JSON form is
// also a Python, JavaScript and TOML string literal.
std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// lstat does not follow links, so a dangling symbolic link counts as existing and is not
// overwritten without --force. Any lstat failure, not only a missing file, counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The generators rely on this check: names go unescaped into paths, comments and TOML strings.
// With no dot allowed, find_hook's split at the last dot gives the whole name back; with no slash,
// the files stay in their directories. An empty name passes, so scaffold_hook tests for that
// first.
bool valid_name(std::string_view name) {
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Drops one leading ecosystem prefix, so that a hook called "mdbook-toc" suggests the program
// "mdbook-toc" and not "mdbook-mdbook-toc". A name without the prefix, such as "toc", is returned
// as it is.
std::string base_name(std::string_view name, ScaffoldEcosystem e) {
  const std::string prefix = std::string(to_string(e)) + "-";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return std::string(name);
}

// A pre-parse hook of the Pandoc ecosystem passes the page text through
// pandoc and its Lua filter; the other stages carry trees or HTML that
// pandoc would rewrite, so there the skeleton stays an identity hook.
bool binds_pandoc(std::optional<ScaffoldEcosystem> e, config::HookStage stage) {
  // An empty optional compares unequal to any value, so no ecosystem means false. Skeleton, note
  // and manifest timeout all ask this one function and so stay in step.
  return e == ScaffoldEcosystem::Pandoc && stage == config::HookStage::PreParse;
}

// `marker` is the comment prefix of the target language, "# " or "// ", and starts each line.
// Without an ecosystem the note is empty and leaves only a blank line in the header.
std::string ecosystem_note(std::optional<ScaffoldEcosystem> e, bool bound, std::string_view marker) {
  if (!e) return "";
  if (bound)
    return fmt::format(
        "{0}Scaffolded with --ecosystem pandoc. The companion adapter lives\n"
        "{0}in the manifest beside this file; pages go through pandoc and the Lua filter.\n",
        marker);
  return fmt::format(
      "{0}Scaffolded with --ecosystem {1}. The companion adapter lives\n"
      "{0}in the manifest beside this file; it is not yet bound in this skeleton.\n",
      marker, to_string(*e));
}

// The page text through `pandoc --lua-filter filters/<name>.lua`, the
// filter found beside the hook (`here` is Python for the hook's directory).
// Frontmatter and wikilinks are skav's own syntax, which pandoc's writer
// would escape, so they go round it.
std::string python_pandoc(std::string_view here) {
  // Links are swapped for purely alphanumeric tokens, which pandoc's writer has no reason to
  // escape, and put back afterwards: "[[A]] and [[B]]" travels as "SKAVLINK0X and SKAVLINK1X". The
  // closing X ends the number, so "[[A]]5" becomes "SKAVLINK0X5" and still maps to link 0. `here`
  // is inserted as a Python expression, not as a quoted string. The template passes through fmt,
  // so any literal brace added to it must be doubled.
  return fmt::format(R"PY(import os
import re
import subprocess

FILTER = os.path.join({0}, "filters", NAME + ".lua")
FRONTMATTER = re.compile(r"---\r?\n.*?\r?\n---\r?\n", re.S)
WIKILINK = re.compile(r"\[\[[^\[\]\n]*\]\]")
HIDDEN = re.compile(r"SKAVLINK(\d+)X")


def pandoc(text):
    front = FRONTMATTER.match(text)
    head = front.group(0) if front else ""
    links = []

    def hide(match):
        links.append(match.group(0))
        return "SKAVLINK%dX" % (len(links) - 1)

    body = WIKILINK.sub(hide, text[len(head):])
    done = subprocess.run(["pandoc", "--from", "commonmark", "--to", "commonmark", "--wrap=preserve",
                           "--lua-filter", FILTER], input=body.encode("utf-8"), capture_output=True, timeout=30)
    if done.returncode != 0:
        problem = done.stderr.decode("utf-8", "replace").strip()
        raise RuntimeError(problem or "pandoc exited with status %d" % done.returncode)
    out = done.stdout.decode("utf-8", "replace")
    return head + HIDDEN.sub(lambda match: links[int(match.group(1))], out)

)PY",
                     here);
}

// The Python program every skeleton shares: the handshake, then one answer
// per request line. With `pandoc_here`, run requests go through pandoc.
std::string python_loop(std::string_view name, config::HookStage stage, bool report_malformed,
                        std::optional<std::string_view> pandoc_here = std::nullopt) {
  // The program is put together from pieces whose indentation has to fit: this one ends at an
  // `except` line, and the next must supply its body. Doubled braces are for fmt and come out
  // single. The flush in `send` matters because Python buffers output to a pipe, and the host
  // would otherwise wait for a line still in the buffer.
  std::string program = fmt::format(R"(import json
import sys

NAME = {0}


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


send({{"skav_ast": 1, "hook": NAME, "version": "0.1.0", "ready": True}})
for line in sys.stdin:
    try:
        request = json.loads(line)
    except ValueError as error:
)",
                                    quoted(name));
  if (pandoc_here) {
    // Before the handshake line, so the helper is defined for the loop.
    const auto at = program.find("send({\"skav_ast\"");
    // The helper also has to come after the NAME assignment, since it reads NAME at module level
    // to build FILTER. The spot just before the first send meets both needs.
    program.insert(at, python_pandoc(*pandoc_here));
  }
  // Appended without fmt, so its braces and percent signs are taken literally. When it is left
  // out, a malformed line is skipped without a word.
  program += report_malformed ? "        sys.stderr.write(\"[%s] malformed request: %s\\n\" % (NAME, error))\n"
                                "        sys.stderr.flush()\n"
                              : "";
  // The `continue` closes the `except` body whether or not the report was added. JSON that is not
  // an object, such as `[1]`, gets kind and payload None and is answered with a null result
  // instead of ending the loop with an exception. An init request has no branch of its own and
  // gets a result too.
  program += fmt::format(R"(        continue
    kind = request.get("type") if isinstance(request, dict) else None
    if kind == "shutdown":
        break
    if kind == "probe":
        send({{"type": "probe_result", "skav_ast": "1.0", "hook": NAME, "version": "0.1.0",
              "stages": ["{0}"], "ast_types": ["skav-ext"], "ready": True}})
        continue
    payload = request.get("payload") if isinstance(request, dict) else None
)",
                         config::to_string(stage));
  // Only a run with a string payload goes through pandoc, so an init object is echoed untouched.
  // Each failure sends an error and then continues, which keeps it to one answer per request and
  // leaves the hook alive for the next page. FileNotFoundError must come before Exception, because
  // Python takes the first clause that matches.
  if (pandoc_here)
    program += R"PY(    if kind == "run" and isinstance(payload, str):
        try:
            payload = pandoc(payload)
        except FileNotFoundError:
            send({"type": "error", "reason": "pandoc not found on the search path (debian: `apt install pandoc`)"})
            continue
        except Exception as error:
            send({"type": "error", "reason": "pandoc failed: %s" % error})
            continue
)PY";
  program += R"PY(    send({"type": "result", "payload": payload, "diagnostics": [], "template_vars": {}})
)PY";
  return program;
}

// Python and shell share python_loop and differ in how the program learns the hook's directory;
// JavaScript has its own copy of the protocol. A change to the messages must be made in both.
std::string skeleton(HookLanguage language, std::string_view name, config::HookStage stage,
                     std::optional<ScaffoldEcosystem> ecosystem) {
  switch (language) {
    case HookLanguage::Py:
      return fmt::format(
                 "#!/usr/bin/env python3\n# -*- coding: utf-8 -*-\n# `{0}` render-pipeline hook.\n"
                 "# Speaks the persistent-mode protocol: one JSON message per line on stdin/stdout.\n"
                 "# See {1}\n{2}\n",
                 name, kDocsUrl, ecosystem_note(ecosystem, binds_pandoc(ecosystem, stage), "# ")) +
             python_loop(name, stage, true,
                         binds_pandoc(ecosystem, stage)
                             ? std::optional<std::string_view>("os.path.dirname(os.path.abspath(__file__))")
                             : std::nullopt);
    // The quoted 'PY' delimiter stops the shell from expanding dollar signs and backticks inside
    // the program. Under `python3 -c` there is no __file__, so the hook's directory is passed as
    // the first argument and read from sys.argv[1]. `exec` replaces the shell, so python3 itself
    // is the process the host talks to.
    case HookLanguage::Sh:
      // The program goes to python3 as an argument, so that standard input
      // stays the hook's request stream.
      return fmt::format(
          "#!/usr/bin/env sh\n# `{0}` render-pipeline hook.\n"
          "# Shells out to python3 for JSON handling; speaks the persistent-mode protocol.\n"
          "# See {1}\n{2}\n"
          "exec python3 -c \"$(cat <<'PY'\n{3}PY\n)\"{4}\n",
          name, kDocsUrl, ecosystem_note(ecosystem, binds_pandoc(ecosystem, stage), "# "),
          python_loop(name, stage, false,
                      binds_pandoc(ecosystem, stage) ? std::optional<std::string_view>("sys.argv[1]") : std::nullopt),
          // The hook's directory, where its Lua filter lies.
          binds_pandoc(ecosystem, stage) ? " \"$(dirname \"$0\")\"" : "");
    case HookLanguage::Js:
      // The note is asked for with `bound` false because this skeleton never calls pandoc. A
      // missing payload becomes an explicit null, since JSON.stringify would drop an undefined
      // field from the answer.
      return fmt::format(R"(#!/usr/bin/env node
// `{0}` render-pipeline hook.
// Speaks the persistent-mode protocol: one JSON message per line on stdin/stdout.
// See {1}
{2}
"use strict";
const readline = require("node:readline");

const NAME = {3};
const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");

send({{ skav_ast: 1, hook: NAME, version: "0.1.0", ready: true }});
const input = readline.createInterface({{ input: process.stdin, terminal: false }});
input.on("line", (line) => {{
  let request;
  try {{
    request = JSON.parse(line);
  }} catch (error) {{
    process.stderr.write(`[${{NAME}}] malformed request: ${{error.message}}\n`);
    return;
  }}
  const kind = request && typeof request === "object" ? request.type : undefined;
  if (kind === "shutdown") process.exit(0);
  if (kind === "probe") {{
    send({{ type: "probe_result", skav_ast: "1.0", hook: NAME, version: "0.1.0",
           stages: ["{4}"], ast_types: ["skav-ext"], ready: true }});
    return;
  }}
  const payload = request && typeof request === "object" && "payload" in request ? request.payload : null;
  send({{ type: "result", payload, diagnostics: [], template_vars: {{}} }});
}});
)",
                         name, kDocsUrl, ecosystem_note(ecosystem, false, "// "), quoted(name),
                         config::to_string(stage));
  }
  return "";
}

// Returns top-level TOML keys, so the block has to stand before the first table header of the
// manifest.
std::string ecosystem_block(ScaffoldEcosystem e, std::string_view name) {
  const std::string base = base_name(name, e);
  switch (e) {
    case ScaffoldEcosystem::Pandoc:
      // `lua_filter` uses the full name, as write_pandoc_filter does for the file; only the native
      // program suggestion uses the stripped one. For "pandoc-wrap" these are
      // filters/pandoc-wrap.lua and pandoc-wrap.
      return fmt::format(
          "# Pandoc adapter. The Lua filter was scaffolded at filters/{0}.lua: edit it,\n"
          "# or replace `lua_filter` with exec = \"pandoc-{1}\" to call a native filter.\n"
          "ecosystem = \"pandoc\"\nlua_filter = \"filters/{0}.lua\"\n",
          name, base);
    case ScaffoldEcosystem::Mdbook:
      return fmt::format(
          "# mdBook adapter. `exec` names the mdBook preprocessor program; `scope` is\n"
          "# \"page\" by default, \"vault\" for whole-vault preprocessors.\n"
          "ecosystem = \"mdbook\"\nexec = \"mdbook-{0}\"\nscope = \"page\"\n"
          "# The program must be on the search path;\n"
          "# `skav ecosystem check` reports whether it is reachable.\n",
          base);
    case ScaffoldEcosystem::Remark:
      return fmt::format(
          "# remark adapter. `package` is resolved by the remark harness through a\n"
          "# dynamic import; pin `version` once the working range is known.\n"
          "ecosystem = \"remark\"\npackage = \"remark-{0}\"\n"
          "# version = \">=1 <2\"\n# options = {{ }}\n",
          base);
  }
  return "";
}

std::string manifest(std::string_view name, HookLanguage language, config::HookStage stage,
                     std::optional<ScaffoldEcosystem> ecosystem) {
  std::string out = fmt::format(
      "# Manifest for hook `{}` ({}). Generated by `skav hook new`.\n"
      "# Full field reference:\n# {}#manifest\n\n",
      name, to_string(language), kDocsUrl);
  // Added ahead of [select]: in TOML, keys that follow a table header belong to that table.
  if (ecosystem) out += ecosystem_block(*ecosystem, name) + "\n";
  // pandoc starts once per page, in a few hundred milliseconds.
  const int timeout_ms = binds_pandoc(ecosystem, stage) ? 5000 : 100;
  // The timeout written here is also the run deadline that run_fixture reads back, so a pandoc
  // hook gets its 5000 in tests as well.
  out += fmt::format(
      "stage = \"{}\"\nmode = \"persistent\"\ntimeout_ms = {}\nextension_id = {}\n\n"
      "[select]\ninclude = [\"**/*.md\"]\nexclude = []\n\n"
      "[contract]\npreserves = []\nidempotent = true\nmay_restructure = false\n",
      config::to_string(stage), timeout_ms, quoted(name));
  return out;
}

// Must give the same names as golden_file_name in fixtures.cpp, which `hook test` uses to look up
// the golden.
std::string_view expected_name(config::HookStage stage) {
  switch (stage) {
    case config::HookStage::PreParse: return "expected.md";
    case config::HookStage::Transform: return "expected.json";
    case config::HookStage::PostRender: return "expected.html";
  }
  return "expected.md";
}

// `what` and the path become the error context, as in "writing hook manifest <path>". Without a
// `mode` the choice of permissions is left to write_file_atomic.
Status write(const std::string& path, std::string_view bytes, std::string_view what,
             std::optional<unsigned> mode = std::nullopt) {
  auto st = fs::write_file_atomic(path, bytes, {.mode = mode});
  if (!st) return fail(std::move(st.error()).context(fmt::format("{} {}", what, path)));
  return {};
}

Status make_dirs(const std::string& path, std::string_view what) {
  auto st = fs::create_dirs(path);
  if (!st) return fail(std::move(st.error()).context(fmt::format("{} {}", what, path)));
  return {};
}

}  // namespace

// Serves both as input.md and as the source of the golden in sample_expected, so an edit here
// changes the two together.
const std::string_view kSampleFixture =
    "# Hello\n"
    "\n"
    "This is a minimal fixture for testing the hook. Edit input.md to\n"
    "exercise the transformations your hook performs, then run\n"
    "`skav hook test <name>` (or `skav hook test <name> --update` to\n"
    "regenerate the golden).\n";

// The result is also the file extension of the skeleton, not just a label.
std::string_view to_string(HookLanguage l) {
  switch (l) {
    case HookLanguage::Py: return "py";
    case HookLanguage::Js: return "js";
    case HookLanguage::Sh: return "sh";
  }
  return "py";
}

// The result is also the prefix that base_name strips, once a "-" is added.
std::string_view to_string(ScaffoldEcosystem e) {
  switch (e) {
    case ScaffoldEcosystem::Pandoc: return "pandoc";
    case ScaffoldEcosystem::Mdbook: return "mdbook";
    case ScaffoldEcosystem::Remark: return "remark";
  }
  return "pandoc";
}

// Computes the golden without starting the hook: an identity hook returns its payload, so the
// golden is what the stage would send it, namely the page text, the page tree as JSON, or the
// rendered HTML. Only the post-render stage needs `render_html`; the others accept an empty one.
Result<std::string> sample_expected(config::HookStage stage, const RenderHtml& render_html) {
  switch (stage) {
    case config::HookStage::PreParse: return std::string(kSampleFixture);
    case config::HookStage::Transform:
      // The added newline matches the one run_fixture puts after a transform result; without it
      // the byte comparison would fail.
      return ast::to_json(ast::parse_page(kSampleFixture), json::Layout::Pretty) + "\n";
    case config::HookStage::PostRender:
      if (!render_html) return fail("post-render fixtures need the page renderer");
      return render_html(kSampleFixture);
  }
  return fail("unknown hook stage");
}

Status write_pandoc_filter(const std::string& hook_dir, std::string_view name) {
  const std::string dir = hook_dir + "/filters";
  if (auto st = make_dirs(dir, "creating pandoc filters dir"); !st) return st;
  const std::string path = fmt::format("{}/{}.lua", dir, name);
  // An existing filter is kept even under --force, as this function is not told of the flag; the
  // user's Lua code survives a second scaffold.
  if (exists(path)) return {};
  return write(path,
               "-- Identity Pandoc Lua filter scaffolded by `skav hook new --ecosystem pandoc`.\n"
               "-- Replace the function bodies with your transformations; see\n"
               "-- https://pandoc.org/lua-filters.html\n"
               "-- for the full element catalogue.\n"
               "function Pandoc(doc)\n"
               "  return doc\n"
               "end\n",
               "writing pandoc lua filter");
}

Result<ScaffoldResult> scaffold_hook(const std::string& vault_root, config::HookStage stage, std::string_view name,
                                     HookLanguage language, std::optional<ScaffoldEcosystem> ecosystem, bool force,
                                     const RenderHtml& render_html) {
  // Tested separately because valid_name finds nothing wrong with an empty name.
  if (name.empty()) return fail("hook name cannot be empty");
  if (!valid_name(name))
    return fail(fmt::format("invalid hook name '{}': only ascii alphanumerics, '_', and '-' are allowed", name));

  const std::string hook_dir = fmt::format("{}/.skav/hooks/{}.d", vault_root, config::to_string(stage));
  if (auto st = types::create_state_dirs(vault_root, hook_dir); !st)
    return fail(std::move(st.error()).context("creating hooks stage dir " + hook_dir));
  ScaffoldResult r;
  // For a Python hook "wrap" this gives wrap.py and wrap.py.toml, the manifest form that find_hook
  // tries first.
  r.hook_file = fmt::format("{}/{}.{}", hook_dir, name, to_string(language));
  r.manifest_file = r.hook_file + ".toml";
  const std::string fixture_dir = fmt::format("{}/tests/hook-fixtures/{}", vault_root, name);
  if (auto st = make_dirs(fixture_dir, "creating fixture dir"); !st) return fail(std::move(st.error()));
  r.fixture_input = fixture_dir + "/input.md";
  r.fixture_expected = fmt::format("{}/{}", fixture_dir, expected_name(stage));

  // All four paths are checked before any is written, so a refusal leaves no partly replaced set.
  // The directories have already been created by then.
  if (!force) {
    for (const auto* path : {&r.hook_file, &r.manifest_file, &r.fixture_input, &r.fixture_expected})
      if (exists(*path))
        return fail(fmt::format("refusing to overwrite existing file {} (pass --force to overwrite)", *path));
  }
  // The expected output first: a renderer failure then writes nothing.
  auto expected = sample_expected(stage, render_html);
  if (!expected) return fail(std::move(expected.error()));

  // The file needs its execute bits because spawn_hook starts it directly as a command, leaving
  // the interpreter to the "#!" line.
  if (auto st = write(r.hook_file, skeleton(language, name, stage, ecosystem), "writing hook skeleton", 0755); !st)
    return fail(std::move(st.error()));
  if (auto st = write(r.manifest_file, manifest(name, language, stage, ecosystem), "writing hook manifest"); !st)
    return fail(std::move(st.error()));
  if (auto st = write(r.fixture_input, kSampleFixture, "writing fixture input"); !st)
    return fail(std::move(st.error()));
  if (auto st = write(r.fixture_expected, *expected, "writing fixture golden"); !st) return fail(std::move(st.error()));
  // Done for every stage, not just pre-parse, because the manifest names the Lua filter whenever
  // the ecosystem is Pandoc.
  if (ecosystem == ScaffoldEcosystem::Pandoc) {
    if (auto st = write_pandoc_filter(hook_dir, name); !st) return fail(std::move(st.error()));
  }
  return r;
}

}  // namespace skav::hooks::authoring
