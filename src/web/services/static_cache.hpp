// The answers the vault's static folders gave for /_static/ paths, kept
// while the change watch sees nothing on their way change: a file found,
// none found, or one refused. An edit to a theme's stylesheet moves the
// watch's count, so it shows at the next request; until then the folders
// are not looked at again. Answers read where the watch cannot look (a
// link on the way, the watch off or full) are not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/string_map.hpp"
#include "http/message.hpp"
#include "web/services/change_watch.hpp"

namespace skav::web {

class StaticFileCache {
 public:
  explicit StaticFileCache(std::shared_ptr<ChangeWatch> watch);

  // Where an answer came from: a file of a folder (its bytes), none of
  // them (the files built in answer), or a refusal (a link leading out).
  enum class From : std::uint8_t { folder, builtin, refused };
  struct Answer {
    From from = From::builtin;
    std::shared_ptr<const http::SharedBody> body;  // for From::folder
  };

  // The watch's count now; 0 when nothing may be kept.
  std::uint64_t epoch() const;
  // The answer kept for `path`, while the count stands where it was read;
  // the count is asked only when one is kept.
  std::optional<Answer> find(std::string_view path) const;
  // Watches `rel` (below the vault's root) before it is read; false when
  // it cannot be, and what is read there must not be kept.
  bool watch(std::string_view rel) const;
  // Keeps the answer for `path` as read at count `epoch`, while the table
  // stays within its bounds.
  void keep(std::string_view path, std::uint64_t epoch, Answer answer);

  static constexpr std::size_t kMaxAnswers = 1024;
  static constexpr std::size_t kMaxBytes = 64u << 20;
  static constexpr std::size_t kMaxFileBytes = 8u << 20;

 private:
  std::shared_ptr<ChangeWatch> watch_;
  mutable std::mutex mu_;
  std::uint64_t epoch_ = 0;  // under mu_: the count every kept answer was read at
  std::size_t bytes_ = 0;    // under mu_
  StringMap<Answer> answers_;
};

}  // namespace skav::web
