// The server's template renderer: the theme's parsed templates kept while
// no file of the installed theme folder changes its modification time or
// size, and parsed again from the folder once one does (a theme edited
// while the server runs shows at the next request). With a change watch
// the folder is listed again only once the watch's count moved.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "template/renderer.hpp"
#include "web/services/change_watch.hpp"

namespace skav::web {

class TemplateRenderer {
 public:
  TemplateRenderer(std::string vault_root, std::string theme, std::shared_ptr<ChangeWatch> watch = nullptr);

  // The renderer for the theme as it stands at the watch's count `epoch`
  // (as the request read it; 0: none to trust, the folder is listed), and
  // how many times it was made again: equal generations, equal templates.
  struct Current {
    std::shared_ptr<const templating::TemplateRenderer> renderer;
    std::uint64_t generation = 0;
  };
  Current current(std::uint64_t epoch) const;
  Current current() const { return current(watch_ ? watch_->epoch() : 0); }

  const std::string& theme() const { return theme_; }

 private:
  // Every file of the installed theme folder by path, time and size, and
  // whether the watch looks at every folder of it (no link on the way).
  struct Stamp {
    std::string files;
    bool watched = false;
  };
  Stamp stamp() const;

  std::string vault_root_;
  std::string theme_;
  std::shared_ptr<ChangeWatch> watch_;
  mutable std::mutex mu_;
  mutable std::string stamp_;
  mutable std::uint64_t listed_epoch_ = 0;  // under mu_: the count stamp_ was listed at, 0 when not watched
  mutable Current current_;
};

}  // namespace skav::web
