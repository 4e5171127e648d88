// One render hook as a long-lived child speaking the JSON-lines protocol:
// started with a filtered environment in a process group of its own, its
// standard output turned into lines and its standard error captured by two
// reader threads, one exchange at a time under a deadline. Nothing a hook
// does can make skav wait past a deadline: a hook that misbehaves on a reply
// is killed with its whole group, and releasing a handle never blocks on a
// dead child or on pipes that an escaped program still holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/proc/proc.hpp"
#include "hooks/persistent/protocol.hpp"

namespace skav::hooks::persistent {

struct PersistentHookConfig {
  std::vector<std::string> env_allowlist = default_allowlist();
  std::size_t stderr_cap_bytes = 1u << 20;
  std::size_t max_message_bytes = kMaxMessageBytes;
  // Unanswered reply lines held at once: at most this many, and at most
  // this many bytes (a line alone may exceed the bytes).
  std::size_t queue_lines = 32;
  std::size_t queue_bytes = 2 * kMaxMessageBytes;

  static std::vector<std::string> default_allowlist();
};

struct PersistentHookError {
  enum class Kind { Io, Json, UnexpectedEof, Timeout, Handshake, HookError, MessageTooLarge };
  Kind kind = Kind::Io;
  std::string text;  // Io, Json, Handshake: the error's text; HookError: the reason
  std::string detail;
  std::chrono::nanoseconds deadline{0};
  std::string direction;  // "send" or "recv"
  std::uint64_t size = 0;
  std::uint64_t limit = 0;

  std::string display() const;
  // Every variant is the hook's doing or its pipes', never the request's.
  Error to_error() const { return Error(display()); }
  // The variant and its fields: `Timeout { deadline: 100ms }`.
  std::string debug() const;
  // An error value naming the hook and, when given, the page.
  Error to_error(std::string_view hook, std::string_view page = {}) const;
};

template <class T>
using HookResult = tl::expected<T, PersistentHookError>;

// "5s", "1.5s", "100ms", "250µs", "20ns".
std::string format_duration(std::chrono::nanoseconds d);

class PersistentHook {
 public:
  static HookResult<std::unique_ptr<PersistentHook>> spawn(proc::Command command, std::string name, HookStage stage,
                                                           std::chrono::milliseconds handshake_timeout,
                                                           std::chrono::milliseconds shutdown_grace);
  static HookResult<std::unique_ptr<PersistentHook>> spawn_with_config(proc::Command command, std::string name,
                                                                       HookStage stage,
                                                                       std::chrono::milliseconds handshake_timeout,
                                                                       std::chrono::milliseconds shutdown_grace,
                                                                       const PersistentHookConfig& config);

  PersistentHook(const PersistentHook&) = delete;
  PersistentHook& operator=(const PersistentHook&) = delete;
  // Shuts the hook down when still live, kills its group, reaps it and
  // stops the reader threads; bounded by the grace and about one second.
  ~PersistentHook();

  HookResult<ProbeResult> probe(const std::optional<std::string>& mode, std::uint64_t deadline_ms);
  HookResult<HookMessage> init(json::Value ctx, std::uint64_t deadline_ms);
  HookResult<HookMessage> run(std::string page_slug, json::Value frontmatter, json::Value payload,
                              std::uint64_t deadline_ms);
  // Sends "shutdown", closes the hook's input and waits up to the grace,
  // then kills the group.
  HookResult<void> shutdown();
  // Standard error captured since the last call; once the hook has ended,
  // all it wrote.
  std::string take_stderr();

  const HookHandshake& handshake() const { return handshake_; }
  const std::string& name() const { return name_; }
  bool dead() const { return dead_; }
  // The hook has sent a line that no request asked for; the next run
  // fails on it.
  bool sent_unrequested() const;
  pid_t pid() const;

  struct Shared;  // the state the reader threads share with the owner

 private:
  PersistentHook() = default;
  HookResult<HookMessage> exchange(const HookRequest& request, std::chrono::milliseconds deadline);
  HookResult<void> send(const HookRequest& request, std::chrono::steady_clock::time_point deadline);
  void kill_and_reap();

  std::optional<proc::Child> child_;
  std::shared_ptr<Shared> shared_;
  HookHandshake handshake_;
  std::string name_;
  HookStage stage_ = HookStage::Transform;
  std::chrono::milliseconds shutdown_grace_{1000};
  std::size_t max_message_bytes_ = kMaxMessageBytes;
  bool dead_ = false;
  bool stdin_open_ = false;
  bool stderr_drained_ = false;  // its pipe read to the end, or waited for once
};

}  // namespace skav::hooks::persistent
