#include "web/services/theme_renderer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/fs/dir.hpp"

namespace skav::web {

namespace {

// The folders the walk enters at most, against a link loop.
constexpr int kMaxThemeDepth = 16;

void add_tree(std::string& out, const std::string& dir, const std::string& rel, int depth) {
  auto entries = fs::list_dir(dir);
  if (!entries) {
    out += "!" + rel + "\n";
    return;
  }
  std::vector<std::string> names;
  for (const fs::DirEntry& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::string sub = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (depth < kMaxThemeDepth) add_tree(out, path, sub, depth + 1);
      continue;
    }
    out += fmt::format("{}\t{}.{}\t{}\n", sub, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
  }
}

}  // namespace

TemplateRenderer::TemplateRenderer(std::string vault_root, std::string theme)
    : vault_root_(std::move(vault_root)), theme_(std::move(theme)) {}

std::string TemplateRenderer::stamp() const {
  // The default theme is only ever the built-in one.
  if (theme_ == "default") return {};
  std::string out;
  add_tree(out, vault_root_ + "/.skav/themes/" + theme_, "", 0);
  return out;
}

TemplateRenderer::Current TemplateRenderer::current() const {
  std::string now = stamp();
  std::lock_guard lock(mu_);
  if (!current_.renderer || now != stamp_) {
    current_.renderer = std::make_shared<const templating::TemplateRenderer>(vault_root_, theme_, false);
    ++current_.generation;
    stamp_ = std::move(now);
  }
  return current_;
}

}  // namespace skav::web
