// A small vault on disk and viewer states over it, for the viewer's tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tui/buffer.hpp"
#include "view/app.hpp"

namespace skav::view::testing {

class VaultDir {
 public:
  VaultDir() {
    char tmpl[] = "/tmp/skav-view-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~VaultDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  void write(const std::string& rel, const std::string& text) {
    const auto path = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Writes a page and lists it.
  void page(const std::string& name, const std::string& text) {
    write(name + ".md", text);
    pages_.push_back({name, name + ".md"});
  }
  // Writes a page in a folder ("notes/Plan.md") and lists it.
  void page_file(const std::string& path, const std::string& text) {
    write(path, text);
    pages_.push_back({scanner::page_name_of(path), path});
  }
  // Writes a file that is no page and lists it among the attachments.
  void attachment(const std::string& path) {
    write(path, "not a page");
    attachments_.push_back(path);
  }
  // The options for a viewer started on `start` (empty: no page).
  AppOptions options(const std::string& start, tui::ColorLevel level = tui::ColorLevel::None) const {
    AppOptions o{.page_name = start, .attachments = attachments_, .vault_root = root_, .color_level = level};
    for (const auto& p : pages_) {
      o.page_names.insert(p.page_name);
      o.pages.push_back(p);
      if (p.page_name == start) o.page_path = p.path;
    }
    return o;
  }
  ViewApp app(const std::string& start, tui::ColorLevel level = tui::ColorLevel::None) const {
    return make_app(options(start, level));
  }

 private:
  std::string root_;
  std::vector<scanner::PageEntry> pages_;
  types::AttachmentList attachments_;
};

// One frame of `app` at a size.
inline tui::Buffer frame(ViewApp& app, std::uint16_t width, std::uint16_t height) {
  tui::Buffer b(tui::Rect{0, 0, width, height});
  draw(app, b);
  return b;
}

inline std::string numbered(const std::string& prefix, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

}  // namespace skav::view::testing
