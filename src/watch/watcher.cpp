#include "watch/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace skav::watch {

Result<std::unique_ptr<Watcher>> Watcher::create(Filter filter) {
  auto tree = TreeWatch::create(std::move(filter));
  if (!tree) return fail(std::move(tree.error()));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(Error::from_errno(errno).context("cannot create an event descriptor"));
  return std::unique_ptr<Watcher>(new Watcher(std::move(*tree), fs::UniqueFd(wake)));
}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
    thread_.join();
  }
  messages_.close();
}

Status Watcher::start(const std::string& root) {
  std::vector<Message> out;
  if (Status s = tree_.add_root(root, out); !s) return s;
  for (auto& m : out) messages_.send(std::move(m));
  // A reader that lives as long as the watch, so a thread of its own rather
  // than work for base/parallel.hpp, whose threads end with each call.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {  // the system has no thread to give
    return fail(Error(e.what()).context("failed to start the file watcher"));
  }
  return {};
}

void Watcher::run() {
  std::vector<Message> out;
  for (;;) {
    pollfd fds[2] = {{tree_.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      messages_.send(fail(Error::from_errno(errno).context("waiting for file-system events")));
      break;
    }
    if (fds[1].revents) return;  // asked to stop: the owner closes the channel
    if (!fds[0].revents) continue;
    bool alive = tree_.read(std::chrono::milliseconds(0), out);
    for (auto& m : out) messages_.send(std::move(m));
    out.clear();
    if (!alive) break;
  }
  messages_.close();
}

}  // namespace skav::watch
