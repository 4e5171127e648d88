/*
 * Finds out whether each ecosystem's tool is usable by running it with `--version`, and joins the
 * answers with the planned hooks into a report. check_all goes through probe_all, which calls
 * probe_tool for each entry of kAdapters, and hands the results, keyed by adapter id, to
 * build_report, which adds hook counts and reachable plugins. Tool lookups go over the SearchPath
 * passed in, not the live environment. A tool that is absent, too old or misbehaving comes back as
 * a ToolProbe alternative and ends as a status and hint, so the remaining tools are still
 * reported.
 */
#include "hooks/ecosystem/ecosystem.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/fs/fs.hpp"
#include "base/proc/proc.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::hooks::ecosystem {

namespace {

// The timeout message prints count() followed by "s", so the unit has to stay seconds.
constexpr auto kProbeTimeout = std::chrono::seconds(10);
constexpr std::size_t kProbeOutputLimit = 1u << 20;

// The absolute directories of the search path, in order.
std::vector<std::string> search_dirs(const SearchPath& search) {
  // An unset PATH gives an empty list, and so does an empty one. For "/usr/bin::bin:/opt/x" the
  // result is "/usr/bin" and "/opt/x".
  std::vector<std::string> dirs;
  if (!search.path) return dirs;
  std::string_view rest = *search.path;
  while (true) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') dirs.emplace_back(dir);
    // This test must come before the next line: npos + 1 wraps to 0, so nothing would be removed
    // and the loop would not end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::optional<std::string> find_regular(const std::vector<std::string>& dirs, std::string_view binary) {
  for (const auto& dir : dirs) {
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += binary;
    if (fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The first directory in search order wins. search_dirs lets through only entries that begin with
// "/", so back() is not called on an empty string.
std::optional<std::string> find_runnable(const std::vector<std::string>& dirs, std::string_view binary) {
  for (const auto& dir : dirs) {
    std::string candidate = dir;
    if (candidate.back() != '/') candidate += '/';
    candidate += binary;
    if (proc::is_executable(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(text::trim_white_space(text::decode_lossy(bytes)));
}

// True only when the whole text is one number that fits: from_chars reports overflow through ec,
// and the pointer test refuses trailing characters. "4294967296" fails.
bool parse_u32(std::string_view digits, std::uint32_t& out) {
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

}  // namespace

SearchPath SearchPath::from_environment() {
  const char* p = std::getenv("PATH");
  return SearchPath{p ? std::optional<std::string>(p) : std::nullopt};
}

std::optional<Version> parse_version(std::string_view text) {
  static const RE2 pattern(R"((\d+)\.(\d+)(?:\.(\d+))?)");
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece major, minor, patch;
  if (!RE2::FindAndConsume(&input, pattern, &major, &minor, &patch)) return std::nullopt;
  std::uint32_t a = 0, b = 0, c = 0;
  if (!parse_u32({major.data(), major.size()}, a) || !parse_u32({minor.data(), minor.size()}, b)) return std::nullopt;
  // A group that took no part in the match leaves its piece with a null data pointer, which is how
  // an absent patch number is told apart.
  if (patch.data() == nullptr || !parse_u32({patch.data(), patch.size()}, c)) c = 0;
  return Version{a, b, c};
}

// Keyed by the binary, not the adapter id, so remark's hint is found under "node". The lowest
// versions are spelled out in these texts apart from kAdapters; a change there needs the same
// change here.
std::string install_hint(std::string_view binary) {
  if (binary == "pandoc")
    return "install pandoc (≥ 2.11): https://pandoc.org/installing.html (homebrew: `brew install pandoc`, "
           "debian: `apt install pandoc`)";
  if (binary == "mdbook")
    return "install mdbook (≥ 0.4): `cargo install mdbook` or download from "
           "https://github.com/rust-lang/mdBook/releases";
  if (binary == "node")
    return "install Node.js (≥ 18): https://nodejs.org/ (homebrew: `brew install node`, debian: `apt install nodejs`)";
  return fmt::format("install `{}` and ensure it is on PATH; check the ecosystem's docs for the canonical install path",
                     binary);
}

std::string upgrade_hint(std::string_view binary, std::string_view min_version) {
  return fmt::format("upgrade `{}` to ≥ {}; see {}", binary, min_version, install_hint(binary));
}

ToolProbe probe_tool(const EcosystemAdapter& adapter, const SearchPath& search) {
  const std::string binary(adapter.binary);
  const auto dirs = search_dirs(search);
  const auto program = find_runnable(dirs, binary);
  if (!program) return Missing{binary, install_hint(binary)};

  proc::Command command(*program);
  // With no standard input to read from, a tool that ignores the flag and waits for input does not
  // take the terminal's.
  command.arg("--version").stdin_mode(proc::Stdio::Null).timeout(kProbeTimeout).output_limit(kProbeOutputLimit);
  auto ran = command.run();
  if (!ran) {
    // The file can disappear between the lookup above and the start, so this counts as not
    // installed rather than as a failed probe.
    if (ran.error().kind == proc::ProcError::Kind::NotFound) return Missing{binary, install_hint(binary)};
    return ProbeError{fmt::format("could not spawn `{} --version`: {}", binary, ran.error().reason())};
  }
  // Tested ahead of the exit status so that a tool that ran too long gets its own message.
  if (ran->timed_out)
    return ProbeError{fmt::format("`{} --version` did not finish within {} s", binary, kProbeTimeout.count())};
  if (!ran->status.success()) {
    // A process without an exit code is reported with the word "signal" in the code's place.
    const std::string code = ran->status.code ? std::to_string(*ran->status.code) : "signal";
    return ProbeError{fmt::format("`{} --version` exited {} (stderr: {})", binary, code, trimmed_lossy(ran->err))};
  }

  const std::string out = text::decode_lossy(ran->out);
  std::optional<std::string> line;
  std::string_view rest = out;
  // Takes the first line that is not blank, trimmed: "\r\nmdbook v0.4.40\r\n" yields "mdbook
  // v0.4.40". Only standard output is looked at; a final line without a line feed is accepted, and
  // emptying `rest` then ends the loop.
  while (!rest.empty() && !line) {
    const auto lf = rest.find('\n');
    std::string_view l = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const auto t = text::trim_white_space(l);
    if (!t.empty()) line = std::string(t);
  }
  if (!line)
    return ProbeError{fmt::format("`{} --version` produced no recognisable version line: {}", binary,
                                  text::escape_debug(text::trim_white_space(out)))};

  const auto executable = find_regular(dirs, binary);
  // Only the chosen line is parsed. A banner printed before the version line therefore ends in a
  // ProbeError, even if a later line holds the number.
  const auto found = parse_version(*line);
  if (!found)
    return ProbeError{
        fmt::format("could not parse version from `{} --version` output {}", binary, text::escape_debug(*line))};
  const auto required = parse_version(adapter.min_version);
  if (!required)
    return ProbeError{fmt::format("registry min_version {} for binary '{}' is not parseable",
                                  text::escape_debug(adapter.min_version), binary)};
  // Tuples compare number by number from the left, so 2.9.2 is below 2.11.0 although it sorts
  // after it as text. A version equal to the minimum is accepted.
  if (*found >= *required) return Detected{*line, executable};
  return WrongVersion{executable.value_or(binary), *line, std::string(adapter.min_version),
                      upgrade_hint(binary, adapter.min_version)};
}

// Tools are probed one after another, so slow ones add up their waiting times.
std::map<std::string, ToolProbe> probe_all(const SearchPath& search) {
  std::map<std::string, ToolProbe> probes;
  for (const auto& adapter : kAdapters) probes.emplace(std::string(adapter.id), probe_tool(adapter, search));
  return probes;
}

// The words must stay the same as those in json_shape for this enum, or the text and JSON forms
// would disagree. The last return only serves a value outside the enum.
std::string_view to_string(EcosystemStatusKind k) {
  switch (k) {
    case EcosystemStatusKind::Detected: return "detected";
    case EcosystemStatusKind::Missing: return "missing";
    case EcosystemStatusKind::WrongVersion: return "wrong-version";
  }
  return "missing";
}

// A tool that no hook uses does not count, however broken: configured 0 with status Missing is
// fine, configured 1 with WrongVersion is not.
bool EcosystemReport::has_unmet_requirements() const {
  return std::any_of(entries.begin(), entries.end(), [](const EcosystemStatus& e) {
    return e.configured > 0 && e.status != EcosystemStatusKind::Detected;
  });
}

// The pointers refer into `hooks`, so they are valid only while that vector lives and is not
// resized.
std::vector<const PlannedHook*> hooks_of_ecosystem(const std::vector<PlannedHook>& hooks, std::string_view id) {
  std::vector<const PlannedHook*> out;
  for (const auto& h : hooks)
    if (h.ecosystem && *h.ecosystem == id) out.push_back(&h);
  return out;
}

namespace {

// Names in one directory that start with `prefix` and pass `keep`;
// a directory that cannot be listed gives nothing.
template <class Keep>
void list_prefixed(const std::string& dir, std::string_view prefix, Keep keep, std::vector<std::string>& out) {
  // The error_code forms keep the iterator's opening and stepping from throwing. If stepping fails
  // midway, the loop ends and the names gathered so far stay.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    // `keep` sees each valid name before the prefix is tested, and the prefix is tested on what it
    // returns, so it may both refuse and rename an entry.
    if (auto kept = keep(it->path().string(), name); kept && kept->starts_with(prefix)) out.push_back(*kept);
  }
}

std::vector<std::string> plugins_for(std::string_view id, const std::vector<PlannedHook>& hooks,
                                     const std::string& vault_root, const SearchPath& search) {
  std::vector<std::string> names;
  // Pandoc plugins come from the planned hooks themselves, not from a directory: each hook whose
  // file exists is listed by its id.
  if (id == "pandoc") {
    for (const PlannedHook* h : hooks_of_ecosystem(hooks, id))
      if (fs::is_regular_file(h->path)) names.push_back(h->id);
  } else if (id == "mdbook") {
    for (const auto& dir : search_dirs(search))
      list_prefixed(
          dir, "mdbook-",
          [](const std::string& path, std::string name) -> std::optional<std::string> {
            if (!fs::is_regular_file(path)) return std::nullopt;
            // "mdbook-toc.exe" is listed as "mdbook-toc".
            if (name.ends_with(".exe")) name.resize(name.size() - 4);
            return name;
          },
          names);
  } else if (id == "remark") {
    // Only direct children of node_modules are seen, so a package inside a scope directory such as
    // "@scope" is not listed.
    list_prefixed(
        vault_root + "/node_modules", "remark-",
        [](const std::string& path, std::string name) -> std::optional<std::string> {
          if (!fs::is_dir(path)) return std::nullopt;
          return name;
        },
        names);
  }
  // unique drops only neighbouring duplicates, so the sort must come first. Duplicates arise when
  // the same mdbook program sits in two search directories.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

// Entries follow the order of kAdapters. An adapter with no probe in the map keeps the default
// status Missing and gets no hint.
EcosystemReport build_report(const std::map<std::string, ToolProbe>& probes, const std::vector<PlannedHook>& hooks,
                             const std::string& vault_root, const SearchPath& search) {
  EcosystemReport report;
  for (const auto& adapter : kAdapters) {
    EcosystemStatus entry;
    entry.id = std::string(adapter.id);
    entry.configured = hooks_of_ecosystem(hooks, adapter.id).size();
    if (const auto it = probes.find(entry.id); it != probes.end()) {
      std::visit(
          [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Detected>) {
              entry.status = EcosystemStatusKind::Detected;
              entry.version = p.version;
              entry.executable = p.executable;
            } else if constexpr (std::is_same_v<P, WrongVersion>) {
              entry.status = EcosystemStatusKind::WrongVersion;
              entry.version = p.found;
              entry.executable = p.executable;
              entry.hint = p.hint;
            } else if constexpr (std::is_same_v<P, Missing>) {
              // Missing and ProbeError both leave the status at its default, Missing; only the
              // hint tells a tool that is absent from one that could not be questioned.
              entry.hint = p.hint;
            } else {
              entry.hint = p.message;
            }
          },
          it->second);
    }
    entry.available_plugins = plugins_for(adapter.id, hooks, vault_root, search);
    // Hooks with no ecosystem, or with one that kAdapters does not name, are not part of this
    // total.
    report.hooks_configured_total += entry.configured;
    report.entries.push_back(std::move(entry));
  }
  return report;
}

EcosystemReport check_all(const std::string& vault_root, const std::vector<PlannedHook>& hooks,
                          const SearchPath& search) {
  return build_report(probe_all(search), hooks, vault_root, search);
}

}  // namespace skav::hooks::ecosystem
