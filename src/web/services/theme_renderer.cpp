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

struct Walk {
  std::string& out;
  ChangeWatch* watch;
  bool& watched;  // every folder watched before it was listed, no link met

  void tree(const std::string& dir, const std::string& rel, const std::string& watch_rel, int depth) const {
    // Watched before it is listed: a change after the listing moves the
    // count past the one the listing is kept under.
    if (watched && !(watch && watch->watch(watch_rel))) watched = false;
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
      if (::lstat(path.c_str(), &st) != 0) continue;
      // A link may lead where no watch looks: followed, and listed again
      // at every request.
      if (S_ISLNK(st.st_mode)) {
        watched = false;
        if (::stat(path.c_str(), &st) != 0) continue;
      }
      const std::string sub = rel.empty() ? name : rel + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        if (depth < kMaxThemeDepth) tree(path, sub, watch_rel + "/" + name, depth + 1);
        else watched = false;
        continue;
      }
      out += fmt::format("{}\t{}.{}\t{}\n", sub, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
    }
  }
};

}  // namespace

TemplateRenderer::TemplateRenderer(std::string vault_root, std::string theme, std::shared_ptr<ChangeWatch> watch)
    : vault_root_(std::move(vault_root)), theme_(std::move(theme)), watch_(std::move(watch)) {}

TemplateRenderer::Stamp TemplateRenderer::stamp() const {
  // The default theme is only ever the built-in one.
  if (theme_ == "default") return {.files = {}, .watched = true};
  Stamp out;
  out.watched = watch_ != nullptr;
  const std::string rel = ".skav/themes/" + theme_;
  Walk{out.files, watch_.get(), out.watched}.tree(vault_root_ + "/" + rel, "", rel, 0);
  return out;
}

TemplateRenderer::Current TemplateRenderer::current(std::uint64_t epoch) const {
  if (epoch != 0) {
    std::lock_guard lock(mu_);
    if (current_.renderer && epoch == listed_epoch_) return current_;
  }
  Stamp now = stamp();
  std::lock_guard lock(mu_);
  if (!current_.renderer || now.files != stamp_) {
    current_.renderer = std::make_shared<const templating::TemplateRenderer>(vault_root_, theme_, false);
    ++current_.generation;
    stamp_ = std::move(now.files);
  }
  listed_epoch_ = now.watched ? epoch : 0;
  return current_;
}

}  // namespace skav::web
