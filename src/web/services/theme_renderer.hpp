// The server's template renderer: the theme's parsed templates kept while
// no file of the installed theme folder changes its modification time or
// size, and parsed again from the folder once one does (a theme edited
// while the server runs shows at the next request).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "template/renderer.hpp"

namespace skav::web {

class TemplateRenderer {
 public:
  TemplateRenderer(std::string vault_root, std::string theme);

  // The renderer for the theme as it stands now, and how many times it
  // was made again: equal generations, equal templates.
  struct Current {
    std::shared_ptr<const templating::TemplateRenderer> renderer;
    std::uint64_t generation = 0;
  };
  Current current() const;

  const std::string& theme() const { return theme_; }

 private:
  // Every file of the installed theme folder by path, time and size.
  std::string stamp() const;

  std::string vault_root_;
  std::string theme_;
  mutable std::mutex mu_;
  mutable std::string stamp_;
  mutable Current current_;
};

}  // namespace skav::web
