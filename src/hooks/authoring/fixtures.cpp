#include "hooks/authoring/fixtures.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace skav::hooks::authoring {

namespace {

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto lf = text.find('\n');
    out.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

}  // namespace

std::string_view golden_file_name(config::HookStage stage) {
  switch (stage) {
    case config::HookStage::PreParse: return "expected.md";
    case config::HookStage::Transform: return "expected.json";
    case config::HookStage::PostRender: return "expected.html";
  }
  return "expected.md";
}

Result<HookFile> find_hook(const std::string& vault_root, std::string_view name) {
  for (const auto stage : {config::HookStage::PreParse, config::HookStage::Transform, config::HookStage::PostRender}) {
    const std::string dir = fmt::format("{}/.skav/hooks/{}.d", vault_root, config::to_string(stage));
    if (!is_dir(dir)) continue;
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return fail(Error(ec.message()).context(fmt::format("reading stage dir {}", dir)));
    std::sort(names.begin(), names.end());
    for (const auto& file : names) {
      const auto dot = file.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      const std::string_view stem(file.data(), dot), ext(file.data() + dot + 1);
      if (ext == "toml" || !text::is_valid_utf8(file)) continue;
      if (stem != name) continue;
      HookFile hook{std::string(name), dir + "/" + file, std::nullopt, stage};
      if (const auto m = hook.path + ".toml"; is_file(m)) hook.manifest = m;
      else if (const auto m2 = dir + "/" + std::string(stem) + ".toml"; is_file(m2)) hook.manifest = m2;
      return hook;
    }
  }
  return fail(fmt::format("no hook named '{}' under .skav/hooks/{{pre-parse,transform,post-render}}.d/", name));
}

FixturePaths fixture_paths(const std::string& vault_root, const HookFile& hook) {
  const std::string dir = fmt::format("{}/tests/hook-fixtures/{}", vault_root, hook.name);
  return {dir + "/input.md", fmt::format("{}/{}", dir, golden_file_name(hook.stage))};
}

Result<std::string> fixture_page_path(const std::string& vault_root, std::string_view page) {
  for (const std::string candidate :
       {vault_root + "/" + std::string(page), vault_root + "/" + std::string(page) + ".md"}) {
    if (!is_file(candidate)) continue;
    // The page must be a file of the vault, not a way out of it through
    // ".." or a symbolic link.
    std::error_code ec;
    const auto real = std::filesystem::canonical(candidate, ec).string();
    if (ec || !real.starts_with(vault_root + "/"))
      return fail(fmt::format("page '{}' is outside the vault {}", page, vault_root));
    return candidate;
  }
  return fail(fmt::format("page '{}' not found under {}", page, vault_root));
}

std::string diff_lines(std::string_view expected, std::string_view actual) {
  std::string out = "--- expected\n+++ actual\n";
  const auto e = pieces(expected), a = pieces(actual);
  const std::size_t common = std::min(e.size(), a.size());
  bool differed = false;
  for (std::size_t i = 0; i < common; ++i) {
    if (e[i] == a[i]) {
      if (!differed) fmt::format_to(std::back_inserter(out), "  {}\n", e[i]);
      continue;
    }
    differed = true;
    fmt::format_to(std::back_inserter(out), "- {}\n+ {}\n", e[i], a[i]);
  }
  for (std::size_t i = common; i < e.size(); ++i) fmt::format_to(std::back_inserter(out), "- {}\n", e[i]);
  for (std::size_t i = common; i < a.size(); ++i) fmt::format_to(std::back_inserter(out), "+ {}\n", a[i]);
  return out;
}

}  // namespace skav::hooks::authoring
