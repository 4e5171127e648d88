#include "hooks/persistent/persistent_hook.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "config/common.hpp"

namespace skav::hooks::persistent {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Standard output is read in pieces of at least this size (more as a long
// line grows); a line up to kSmallLine bytes is copied out of the buffer,
// a longer one takes the buffer with it.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kSmallLine = 16 * 1024;
// The pipes to and from a hook are enlarged to this, when the system lets
// us, so that a large page crosses in few wake-ups of either side.
constexpr int kPipeSize = 1 << 20;
constexpr std::size_t kStderrChunk = 4096;
constexpr std::string_view kStderrMarker = "\n[stderr truncated]\n";
// After the child has ended, how long its pipes may stay open (held by a
// program it left behind) before skav stops waiting for them.
constexpr milliseconds kPipeGrace{1000};
constexpr milliseconds kEndCheck{20};

PersistentHookError make(PersistentHookError::Kind k, std::string text = {}) {
  PersistentHookError e;
  e.kind = k;
  e.text = std::move(text);
  return e;
}

PersistentHookError too_large(std::string direction, std::uint64_t size, std::uint64_t limit) {
  PersistentHookError e = make(PersistentHookError::Kind::MessageTooLarge);
  e.direction = std::move(direction);
  e.size = size;
  e.limit = limit;
  return e;
}

PersistentHookError timeout(std::chrono::nanoseconds d) {
  PersistentHookError e = make(PersistentHookError::Kind::Timeout);
  e.deadline = d;
  return e;
}

PersistentHookError unrequested_reply(std::string_view line) {
  return make(PersistentHookError::Kind::Handshake,
              fmt::format("hook sent a reply that no request asked for: '{}'", quote_line(line)));
}

std::string os_text(int err) { return Error::from_errno(err).message(); }

void name_thread(std::thread& t, const std::string& name, std::string_view suffix) {
  // Thread names hold 15 bytes; keep the end, which says which stream.
  std::string full = fmt::format("skav-hook-{}-{}", name, suffix);
  if (full.size() > 15) full = full.substr(0, 15 - suffix.size() - 1) + "-" + std::string(suffix);
  ::pthread_setname_np(t.native_handle(), full.c_str());
}

}  // namespace

// ---- errors ----------------------------------------------------------------

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  const auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns >= 1'000'000'000) return trim(fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000)) + "s";
  if (ns >= 1'000'000) return trim(fmt::format("{}.{:06}", ns / 1'000'000, ns % 1'000'000)) + "ms";
  if (ns >= 1'000) return trim(fmt::format("{}.{:03}", ns / 1'000, ns % 1'000)) + "µs";
  return fmt::format("{}ns", ns);
}

std::string PersistentHookError::display() const {
  switch (kind) {
    case Kind::Io: return "persistent hook io error: " + text;
    case Kind::Json: return "persistent hook json error: " + text;
    case Kind::UnexpectedEof: return "persistent hook closed stdout unexpectedly";
    case Kind::Timeout: return "persistent hook exceeded deadline of " + format_duration(deadline);
    case Kind::Handshake: return "persistent hook handshake failed: " + text;
    case Kind::HookError:
      return detail.empty() ? "hook reported error: " + text
                            : fmt::format("hook reported error: {} ({})", text, detail);
    case Kind::MessageTooLarge:
      return fmt::format("persistent hook {} message size {} exceeded limit {}", direction, size, limit);
  }
  return text;
}

std::string PersistentHookError::debug() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io({:?})", text);
    case Kind::Json: return fmt::format("Json({:?})", text);
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::Timeout: return fmt::format("Timeout {{ deadline: {} }}", format_duration(deadline));
    case Kind::Handshake: return fmt::format("Handshake({:?})", text);
    case Kind::HookError: return fmt::format("HookError {{ reason: {:?}, detail: {:?} }}", text, detail);
    case Kind::MessageTooLarge:
      return fmt::format("MessageTooLarge {{ direction: {:?}, size: {}, limit: {} }}", direction, size, limit);
  }
  return text;
}

Error PersistentHookError::to_error(std::string_view hook, std::string_view page) const {
  Error e = to_error();
  if (page.empty()) return std::move(e).context(fmt::format("hook '{}' failed", hook));
  return std::move(e).context(fmt::format("hook '{}' failed on page '{}'", hook, page));
}

std::vector<std::string> PersistentHookConfig::default_allowlist() {
  return {"PATH",        "HOME", "USER",   "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE",
          "LC_MESSAGES", "TZ",   "TMPDIR", "TEMP",    "TMP",  "TERM",   "SHELL"};
}

// ---- the state shared with the reader threads -------------------------------

struct PersistentHook::Shared {
  struct Item {
    std::optional<std::string> line;  // else the error
    PersistentHookError error;
    bool unrequested = false;  // a line no outstanding request can own
  };

  std::mutex m;
  std::condition_variable cv;
  std::deque<Item> items;
  std::size_t queued_bytes = 0;
  bool out_done = false;  // the stdout reader ended: no more items
  bool err_done = false;
  bool stopping = false;
  std::size_t queue_lines = 32;
  std::size_t queue_bytes = 0;

  std::string err_buf;
  std::size_t err_cap = 0;
  bool err_truncated = false;

  fs::UniqueFd stop;  // an eventfd: readable once the readers must stop
  std::thread out_thread, err_thread;

  // Replies carry no id, so which request a line answers is judged here:
  // the handshake and each request are owed one line. A line that comes
  // when nothing is owed, or before the hook has read a byte of the
  // request it would answer, is unrequested (a second reply to one
  // request, a line printed unprompted).
  std::size_t owed = 1;
  int request_fd = -1;  // the hook's input while a request is owed
  std::size_t request_bytes = 0;

  bool request_unread() const {
    int pending = 0;
    return request_fd >= 0 && ::ioctl(request_fd, FIONREAD, &pending) == 0 && pending >= 0 &&
           static_cast<std::size_t>(pending) >= request_bytes;
  }

  bool has_unrequested() {
    std::lock_guard lock(m);
    for (const Item& it : items)
      if (it.unrequested) return true;
    return false;
  }
  // The first unrequested line still queued, if any.
  std::optional<std::string> queued_unrequested() {
    std::lock_guard lock(m);
    for (Item& it : items)
      if (it.unrequested) return std::move(*it.line);
    return std::nullopt;
  }
  // A request of `bytes` (its line feed included) is about to be written
  // to `fd`: one line is owed from now on.
  void begin_request(int fd, std::size_t bytes) {
    std::lock_guard lock(m);
    owed = 1;
    request_fd = fd;
    request_bytes = bytes;
  }
  // The hook's input is about to close: its descriptor is no longer asked.
  void forget_input() {
    std::lock_guard lock(m);
    request_fd = -1;
  }

  // False when the readers are told to stop.
  bool push(Item item) {
    const std::size_t len = item.line ? item.line->size() : 0;
    std::unique_lock lock(m);
    cv.wait(lock, [&] {
      return stopping || (items.size() < queue_lines && (items.empty() || queued_bytes + len <= queue_bytes));
    });
    if (stopping) return false;
    if (item.line) {
      if (owed == 0 || request_unread()) {
        item.unrequested = true;
      } else {
        owed = 0;
        request_fd = -1;
      }
    }
    queued_bytes += len;
    items.push_back(std::move(item));
    cv.notify_all();
    return true;
  }

  // Waits for the next item until `until`; nothing on time-out or when the
  // reader has ended (`closed` says which).
  std::optional<Item> pop(Clock::time_point until, bool& closed) {
    std::unique_lock lock(m);
    cv.wait_until(lock, until, [&] { return !items.empty() || out_done; });
    closed = false;
    if (!items.empty()) {
      Item it = std::move(items.front());
      items.pop_front();
      if (it.line) queued_bytes -= it.line->size();
      cv.notify_all();
      return it;
    }
    closed = out_done;
    return std::nullopt;
  }

  // Waits until `fd` is readable; false when told to stop.
  bool readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.get(), POLLIN, 0}};
    for (;;) {
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return true;  // let the read report it
      if (p[1].revents) return false;
      return true;
    }
  }

  void finish_out() {
    std::lock_guard lock(m);
    out_done = true;
    cv.notify_all();
  }
  void finish_err() {
    std::lock_guard lock(m);
    err_done = true;
    cv.notify_all();
  }
};

namespace {

using Shared = PersistentHook::Shared;

// Reads straight into the line buffer in large pieces and looks for line
// feeds only in the bytes just read, so a 10 MiB line costs a few dozen
// reads and one scan; a finished line is handed over without a copy.
void read_stdout_lines(const std::shared_ptr<Shared>& s, fs::UniqueFd fd, std::size_t limit) {
  std::string buf(kReadChunk, '\0');
  std::size_t len = 0;   // bytes held in buf, the current line first
  std::size_t scan = 0;  // bytes of buf already searched for a line feed
  const auto send_line = [&](std::string text) -> bool {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!text::is_valid_utf8(text)) {
      Shared::Item it;
      it.error = make(PersistentHookError::Kind::Io,
                      fmt::format("{} (invalid byte at offset {})", text::kNotUtf8, text::first_invalid_utf8(text)));
      s->push(std::move(it));
      return false;
    }
    Shared::Item it;
    it.line = std::move(text);
    return s->push(std::move(it));
  };
  const auto send_error = [&](PersistentHookError e) {
    Shared::Item it;
    it.error = std::move(e);
    s->push(std::move(it));
  };
  // The first `n` bytes of buf as a line; what follows them stays in buf.
  const auto cut_line = [&](std::size_t n, std::size_t skip) {
    std::string line;
    const std::size_t rest = len - n - skip;
    if (n <= kSmallLine || rest > n) {
      line.assign(buf.data(), n);
      std::memmove(buf.data(), buf.data() + n + skip, rest);
    } else {
      // A long line leaves with the buffer; the few bytes after it move.
      std::string next(std::max(kReadChunk, rest), '\0');
      std::memcpy(next.data(), buf.data() + n + skip, rest);
      line.swap(buf);
      line.resize(n);
      buf.swap(next);
    }
    len = rest;
    scan = 0;
    return line;
  };
  for (;;) {
    bool ended = false;
    while (scan < len) {
      const void* nl = std::memchr(buf.data() + scan, '\n', len - scan);
      if (!nl) {
        scan = len;
        break;
      }
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      if (at + 1 > limit) {
        send_error(too_large("recv", at + 1, limit));
        ended = true;
        break;
      }
      if (!send_line(cut_line(at, 1))) {
        ended = true;
        break;
      }
    }
    if (ended) break;
    if (len > limit) {
      send_error(too_large("recv", len, limit));
      break;
    }
    // Doubling, but never far past the limit: a line longer than that is
    // refused anyway.
    if (buf.size() - len < kReadChunk / 2)
      buf.resize(std::max(len + kReadChunk, std::min(buf.size() * 2, limit + kReadChunk)));
    if (!s->readable(fd.get())) break;
    const ssize_t n = ::read(fd.get(), buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      send_error(make(PersistentHookError::Kind::Io, os_text(errno)));
      break;
    }
    if (n == 0) {
      if (len > 0) send_line(cut_line(len, 0));
      break;
    }
    len += static_cast<std::size_t>(n);
  }
  s->finish_out();
}

void pump_pipe(const std::shared_ptr<Shared>& s, fs::UniqueFd fd) {
  std::vector<char> buf(kStderrChunk);
  bool truncated = false;
  for (;;) {
    if (!s->readable(fd.get())) break;
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (truncated) continue;
    std::lock_guard lock(s->m);
    const std::size_t room = s->err_cap > s->err_buf.size() ? s->err_cap - s->err_buf.size() : 0;
    const std::size_t got = static_cast<std::size_t>(n);
    s->err_buf.append(buf.data(), std::min(room, got));
    if (got > room) {
      s->err_buf += kStderrMarker;
      truncated = true;
    }
  }
  s->finish_err();
}

}  // namespace

// ---- spawn -------------------------------------------------------------------

HookResult<std::unique_ptr<PersistentHook>> PersistentHook::spawn(proc::Command command, std::string name,
                                                                  HookStage stage, milliseconds handshake_timeout,
                                                                  milliseconds shutdown_grace) {
  return spawn_with_config(std::move(command), std::move(name), stage, handshake_timeout, shutdown_grace,
                           PersistentHookConfig{});
}

HookResult<std::unique_ptr<PersistentHook>> PersistentHook::spawn_with_config(proc::Command command, std::string name,
                                                                              HookStage stage,
                                                                              milliseconds handshake_timeout,
                                                                              milliseconds shutdown_grace,
                                                                              const PersistentHookConfig& config) {
  // The allow-list first, then the caller's own settings over it.
  const std::vector<proc::EnvOp> explicit_ops = command.env_ops();
  command.env_clear();
  for (const std::string& var : config.env_allowlist) {
    const char* v = std::getenv(var.c_str());
    if (v && text::is_valid_utf8(v)) command.env(var, v);
  }
  for (const proc::EnvOp& op : explicit_ops) {
    if (op.value) command.env(op.name, *op.value);
    else command.env_remove(op.name);
  }
  command.stdin_mode(proc::Stdio::Pipe).stdout_mode(proc::Stdio::Pipe).stderr_mode(proc::Stdio::Pipe);
  command.process_group(true);

  // A hook file that was just written may still be open for writing.
  const auto retry_until = Clock::now() + std::chrono::seconds(3);
  proc::ProcResult<proc::Child> started = command.spawn();
  while (!started && started.error().os_error == ETXTBSY && Clock::now() < retry_until) {
    std::this_thread::sleep_for(milliseconds(25));
    started = command.spawn();
  }
  if (!started) {
    const proc::ProcError& pe = started.error();
    return tl::unexpected(make(PersistentHookError::Kind::Io, fmt::format("{}: {}", pe.message, pe.reason())));
  }

  std::unique_ptr<PersistentHook> h(new PersistentHook());
  h->name_ = std::move(name);
  h->stage_ = stage;
  h->shutdown_grace_ = shutdown_grace;
  h->max_message_bytes_ = config.max_message_bytes;
  h->child_.emplace(std::move(*started));
  h->stdin_open_ = true;
  const int in_fd = h->child_->stdin_pipe().get();
  if (const int fl = ::fcntl(in_fd, F_GETFL); fl >= 0) ::fcntl(in_fd, F_SETFL, fl | O_NONBLOCK);
  // A refusal (a per-user pipe quota) only costs speed.
  (void)::fcntl(in_fd, F_SETPIPE_SZ, kPipeSize);
  (void)::fcntl(h->child_->stdout_pipe().get(), F_SETPIPE_SZ, kPipeSize);

  auto s = std::make_shared<Shared>();
  s->queue_lines = config.queue_lines;
  s->queue_bytes = config.queue_bytes;
  s->err_cap = config.stderr_cap_bytes;
  s->stop.reset(::eventfd(0, EFD_CLOEXEC));
  h->shared_ = s;
  if (!s->stop) {
    h->dead_ = true;
    return tl::unexpected(make(PersistentHookError::Kind::Io, os_text(errno)));
  }
  s->out_thread = std::thread(read_stdout_lines, s, std::move(h->child_->stdout_pipe()), config.max_message_bytes);
  name_thread(s->out_thread, h->name_, "stdout");
  s->err_thread = std::thread(pump_pipe, s, std::move(h->child_->stderr_pipe()));
  name_thread(s->err_thread, h->name_, "stderr");

  // The handshake. On every failure the handle is dead and its release
  // kills and reaps the hook.
  const auto fail_start = [&](PersistentHookError e) -> HookResult<std::unique_ptr<PersistentHook>> {
    h->dead_ = true;
    return tl::unexpected(std::move(e));
  };
  const auto until = Clock::now() + handshake_timeout;
  std::optional<Clock::time_point> ended_at;
  for (;;) {
    bool closed = false;
    const auto slice = std::min(until, Clock::now() + kEndCheck);
    std::optional<Shared::Item> item = s->pop(slice, closed);
    if (closed) return fail_start(make(PersistentHookError::Kind::UnexpectedEof));
    if (item) {
      if (!item->line) {
        // A first line over the limit arrives as an I/O error here.
        PersistentHookError e = std::move(item->error);
        if (e.kind == PersistentHookError::Kind::MessageTooLarge)
          e = make(PersistentHookError::Kind::Io, fmt::format("skav:msg-too-large:{}:{}", e.size, e.limit));
        return fail_start(std::move(e));
      }
      auto hs = read_handshake(*item->line);
      if (!hs)
        return fail_start(
            make(PersistentHookError::Kind::Handshake,
                 fmt::format("malformed handshake line '{}': {}", quote_line(*item->line), hs.error().display())));
      if (auto refused = refuse_handshake(*hs)) return fail_start(make(PersistentHookError::Kind::Handshake, *refused));
      h->handshake_ = std::move(*hs);
      return h;
    }
    const auto now = Clock::now();
    if (now >= until) return fail_start(timeout(handshake_timeout));
    if (!ended_at && h->child_->has_ended()) ended_at = now;
    if (ended_at && now - *ended_at >= kPipeGrace) return fail_start(make(PersistentHookError::Kind::UnexpectedEof));
  }
}

// ---- exchanges -------------------------------------------------------------------

pid_t PersistentHook::pid() const { return child_ ? child_->pid() : -1; }

bool PersistentHook::sent_unrequested() const { return shared_ && shared_->has_unrequested(); }

HookResult<void> PersistentHook::send(const HookRequest& request, Clock::time_point deadline) {
  if (!stdin_open_) return tl::unexpected(make(PersistentHookError::Kind::UnexpectedEof));
  std::string text = request_text(request);
  if (text.size() > max_message_bytes_) return tl::unexpected(too_large("send", text.size(), max_message_bytes_));
  text += '\n';
  if (!std::holds_alternative<request::Shutdown>(request))
    shared_->begin_request(child_->stdin_pipe().get(), text.size());
  const int err = proc::write_pipe_until(child_->stdin_pipe().get(), text, deadline);
  if (err == ETIMEDOUT) return tl::unexpected(timeout(std::chrono::nanoseconds(0)));  // the caller knows the deadline
  if (err != 0) return tl::unexpected(make(PersistentHookError::Kind::Io, os_text(err)));
  return {};
}

void PersistentHook::kill_and_reap() {
  if (!child_) return;
  child_->kill(SIGKILL);  // the whole group: the hook and what it started
  child_->wait();
}

HookResult<HookMessage> PersistentHook::exchange(const HookRequest& request, milliseconds deadline) {
  if (dead_) return tl::unexpected(make(PersistentHookError::Kind::UnexpectedEof));
  const auto fail_reply = [&](PersistentHookError e) -> HookResult<HookMessage> {
    dead_ = true;
    kill_and_reap();
    return tl::unexpected(std::move(e));
  };
  // Taken as this request's answer, a line the hook sent unasked would
  // shift every later page onto the reply of the one before.
  if (auto stray = shared_->queued_unrequested()) return fail_reply(unrequested_reply(*stray));
  const auto start = Clock::now();
  const auto until = start + deadline;
  if (auto sent = send(request, until); !sent) {
    dead_ = true;
    PersistentHookError e = std::move(sent.error());
    if (e.kind == PersistentHookError::Kind::Timeout) e.deadline = deadline;
    return tl::unexpected(std::move(e));
  }
  std::optional<Clock::time_point> ended_at;
  for (;;) {
    bool closed = false;
    std::optional<Shared::Item> item = shared_->pop(std::min(until, Clock::now() + kEndCheck), closed);
    if (closed) return fail_reply(make(PersistentHookError::Kind::UnexpectedEof));
    if (item) {
      if (!item->line) return fail_reply(std::move(item->error));
      if (item->unrequested) return fail_reply(unrequested_reply(*item->line));
      auto msg = read_message(*item->line);
      if (!msg) return fail_reply(make(PersistentHookError::Kind::Json, msg.error().display()));
      if (auto* err = std::get_if<ErrorMessage>(&*msg)) {
        PersistentHookError e = make(PersistentHookError::Kind::HookError, std::move(err->reason));
        e.detail = std::move(err->detail);
        return tl::unexpected(std::move(e));
      }
      return std::move(*msg);
    }
    const auto now = Clock::now();
    if (now >= until) return fail_reply(timeout(deadline));
    if (!ended_at && child_->has_ended()) ended_at = now;
    if (ended_at && now - *ended_at >= kPipeGrace) return fail_reply(make(PersistentHookError::Kind::UnexpectedEof));
  }
}

HookResult<ProbeResult> PersistentHook::probe(const std::optional<std::string>& mode, std::uint64_t deadline_ms) {
  auto reply = exchange(request::Probe{mode}, milliseconds(deadline_ms));
  if (!reply) return tl::unexpected(std::move(reply.error()));
  if (auto* p = std::get_if<ProbeResult>(&*reply)) return std::move(*p);
  return tl::unexpected(make(PersistentHookError::Kind::Handshake,
                             "hook returned `result` in response to probe; expected `probe_result`"));
}

HookResult<HookMessage> PersistentHook::init(json::Value ctx, std::uint64_t deadline_ms) {
  return exchange(request::Init{std::string(config::to_string(stage_)), std::string(config::kSkavVersion),
                                std::string(kAstSchemaVersion), std::move(ctx)},
                  milliseconds(deadline_ms));
}

HookResult<HookMessage> PersistentHook::run(std::string page_slug, json::Value frontmatter, json::Value payload,
                                            std::uint64_t deadline_ms) {
  auto reply = exchange(request::Run{std::move(page_slug), std::move(frontmatter), std::move(payload), deadline_ms},
                        milliseconds(deadline_ms));
  if (reply && std::holds_alternative<ProbeResult>(*reply))
    return tl::unexpected(
        make(PersistentHookError::Kind::Handshake, "hook returned probe_result in response to run message"));
  return reply;
}

HookResult<void> PersistentHook::shutdown() {
  if (!child_) return {};
  if (!dead_) {
    dead_ = true;
    (void)send(request::Shutdown{}, Clock::now() + shutdown_grace_);
  }
  stdin_open_ = false;
  if (shared_) shared_->forget_input();
  child_->stdin_pipe().reset();
  // A hook that does not end by itself within the grace is killed; either
  // way its group goes with it and it is reaped.
  const auto until = Clock::now() + shutdown_grace_;
  while (!child_->has_ended() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  kill_and_reap();
  return {};
}

std::string PersistentHook::take_stderr() {
  if (!shared_) return {};
  std::unique_lock lock(shared_->m);
  // A hook that has ended may have left its last words in the pipe: they
  // are read to the pipe's end first (a program that left the group may
  // hold it open, so not past the grace).
  if (!stderr_drained_ && child_ && child_->has_ended()) {
    shared_->cv.wait_for(lock, kPipeGrace, [&] { return shared_->err_done; });
    stderr_drained_ = true;
  }
  std::string text = text::decode_lossy(shared_->err_buf);
  shared_->err_buf.clear();
  return text;
}

PersistentHook::~PersistentHook() {
  if (!dead_) (void)shutdown();
  stdin_open_ = false;
  if (child_) {
    if (shared_) shared_->forget_input();
    child_->stdin_pipe().reset();
    kill_and_reap();
  }
  if (!shared_) return;
  // The pipes close once the group is gone; a program that left the group
  // may hold them, so wait about a second and then stop the readers.
  {
    std::unique_lock lock(shared_->m);
    // Unread replies are dropped so that a reader blocked on a full queue
    // goes on to the end of its pipe.
    shared_->cv.wait_for(lock, kPipeGrace, [&] {
      shared_->items.clear();
      shared_->queued_bytes = 0;
      shared_->cv.notify_all();
      return shared_->out_done && shared_->err_done;
    });
    shared_->stopping = true;
    shared_->cv.notify_all();
  }
  if (shared_->stop) {
    const std::uint64_t one = 1;
    (void)!::write(shared_->stop.get(), &one, sizeof one);
  }
  if (shared_->out_thread.joinable()) shared_->out_thread.join();
  if (shared_->err_thread.joinable()) shared_->err_thread.join();
}

}  // namespace skav::hooks::persistent
