// The channels' receivers run on strands of a small Asio pool of the hub's
// own, so a send only posts and never runs a socket's handler itself.
#include "collab/hub.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace skav::collab {

namespace asio = boost::asio;

// The pool's threads take no signals: the process's signal handling
// (SIGINT stopping the server) stays with the threads meant for it.
struct SignalsBlocked {
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    // A new thread inherits the signal mask of the thread that creates it, so blocking here, in
    // the creating thread, covers the pool's threads from their first instruction.
    pthread_sigmask(SIG_BLOCK, &all, &saved);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  sigset_t saved;
};

struct HubThreads {
  // The comma expression keeps the SignalsBlocked temporary alive until the pool's constructor has
  // returned. The threads therefore start with signals blocked, and the caller's own mask comes
  // back right after.
  explicit HubThreads(unsigned n) : pool((SignalsBlocked(), n)) {}
  asio::thread_pool pool;
};

struct Receiver::Impl {
  Impl(std::shared_ptr<PageChannel> c, asio::strand<asio::thread_pool::executor_type> s, DeliveryHandler h)
      : channel(std::move(c)), strand(std::move(s)), handler(std::move(h)) {}
  // Keeps the channel alive as long as its receiver; the channel holds the receiver only weakly,
  // so there is no cycle.
  std::shared_ptr<PageChannel> channel;
  asio::strand<asio::thread_pool::executor_type> strand;
  DeliveryHandler handler;
  std::uint64_t next = 0;  // under the channel's lock
  // True from a wake's post until that drain starts, so a burst of sends queues one drain.
  std::atomic<bool> scheduled{false};
  std::atomic<bool> stopped{false};
  bool paused = false;  // on the strand only
  std::mutex running;   // held while the handler runs, so that stop can wait for it
};

struct PageChannel::Slot {
  // Messages are numbered without gaps: ring[i] has number base + i. With base 5 and three
  // messages the ring holds 5 to 7, and the next one sent is 8.
  std::deque<std::shared_ptr<const Envelope>> ring;
  std::uint64_t base = 0;  // the number of the ring's first message
  struct Sub {
    // Stays valid while listed, because ~Receiver calls leave before its Impl is freed.
    Receiver::Impl* impl;
    std::weak_ptr<Receiver> owner;
  };
  std::vector<Sub> subs;
};

std::shared_ptr<const Envelope> envelope(const ServerMsg& msg, std::uint64_t origin, bool echo) {
  auto text = write_server_msg(msg);
  if (!text) return nullptr;
  auto env = std::make_shared<Envelope>();
  env->text = std::move(*text);
  env->origin = origin;
  env->echo = echo;
  env->closes = std::holds_alternative<Deleted>(msg);
  return env;
}

// --- receivers ----------------------------------------------------------------

Receiver::Receiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Receiver::~Receiver() { impl_->channel->leave(impl_.get()); }

void Receiver::wake() {
  if (impl_->stopped.load() || impl_->scheduled.exchange(true)) return;
  asio::post(impl_->strand, [self = shared_from_this()] { self->drain(); });
}

void Receiver::drain() {
  // Cleared before the channel is read: a message sent from here on posts another drain, even if
  // this one has already found the ring empty.
  impl_->scheduled.store(false);
  if (impl_->paused) return;
  while (!impl_->stopped.load()) {
    // The channel's lock is released again when this returns, so the handler runs without it and
    // may itself send to the channel.
    auto d = impl_->channel->next_for(*impl_);
    if (!d) return;
    std::lock_guard run(impl_->running);
    // Checked again under the lock, since stop may have set the flag after the loop's test.
    if (impl_->stopped.load()) return;
    // The message already counts as taken: returning false pauses what follows, and resume does
    // not deliver this one again.
    if (!impl_->handler(*d)) {
      impl_->paused = true;
      return;
    }
  }
}

void Receiver::resume() {
  // Posted to the strand because paused has no lock of its own.
  asio::post(impl_->strand, [self = shared_from_this()] {
    self->impl_->paused = false;
    self->drain();
  });
}

void Receiver::stop() {
  impl_->stopped.store(true);
  impl_->channel->leave(impl_.get());
  // A handler running now finishes before this returns (unless this is it).
  if (!impl_->strand.running_in_this_thread()) std::lock_guard wait(impl_->running);
}

// --- channels ------------------------------------------------------------------

PageChannel::PageChannel(std::shared_ptr<HubThreads> threads, std::size_t capacity)
    : threads_(std::move(threads)), capacity_(capacity), slot_(std::make_unique<Slot>()) {}
PageChannel::~PageChannel() = default;

bool PageChannel::send(std::shared_ptr<const Envelope> env) {
  if (!env) return false;
  // Declared outside the locked block so that these references are dropped after unlocking. If one
  // is the last, ~Receiver calls leave, which takes mu_ again and would deadlock under it.
  std::vector<std::shared_ptr<Receiver>> wake;
  {
    std::lock_guard lock(mu_);
    if (slot_->subs.empty()) return false;
    slot_->ring.push_back(std::move(env));
    trim_locked();
    for (const auto& s : slot_->subs)
      if (auto r = s.owner.lock()) wake.push_back(std::move(r));
  }
  for (auto& r : wake) r->wake();
  return true;
}

bool PageChannel::send(const ServerMsg& msg, std::uint64_t origin, bool echo) {
  return send(envelope(msg, origin, echo));
}

std::size_t PageChannel::receiver_count() const {
  std::lock_guard lock(mu_);
  return slot_->subs.size();
}

std::shared_ptr<Receiver> PageChannel::subscribe(DeliveryHandler handler) {
  auto impl = std::make_unique<Receiver::Impl>(shared_from_this(), asio::make_strand(threads_->pool.get_executor()),
                                               std::move(handler));
  Receiver::Impl* raw = impl.get();
  std::shared_ptr<Receiver> r(new Receiver(std::move(impl)));
  std::lock_guard lock(mu_);
  // Starts just past the newest message, so nothing sent earlier is delivered.
  raw->next = slot_->base + slot_->ring.size();
  slot_->subs.push_back({raw, r});
  return r;
}

std::optional<Delivery> PageChannel::next_for(Receiver::Impl& r) {
  std::lock_guard lock(mu_);
  Slot& s = *slot_;
  if (r.next < s.base) {
    // With next 10 and base 14, messages 10 to 13 are gone: this reports 4 lost without a message,
    // and the following call returns message 14.
    Delivery d{nullptr, s.base - r.next};
    r.next = s.base;
    return d;
  }
  if (r.next >= s.base + s.ring.size()) return std::nullopt;
  Delivery d{s.ring[r.next - s.base], 0};
  ++r.next;
  // May pop the message just taken; the delivery holds its own reference to it.
  trim_locked();
  return d;
}

void PageChannel::leave(Receiver::Impl* r) {
  std::lock_guard lock(mu_);
  auto& subs = slot_->subs;
  subs.erase(std::remove_if(subs.begin(), subs.end(), [&](const Slot::Sub& s) { return s.impl == r; }), subs.end());
  // The one leaving may have been the slowest, so messages kept only for it can go now. Without
  // receivers the ring empties.
  trim_locked();
}

void PageChannel::trim_locked() {
  Slot& s = *slot_;
  // Moves base past the next of a slow receiver, which is how next_for notices the loss.
  while (s.ring.size() > capacity_) {
    s.ring.pop_front();
    ++s.base;
  }
  // What every receiver has taken is kept no longer.
  std::uint64_t lowest = s.base + s.ring.size();
  for (const auto& sub : s.subs) lowest = std::min(lowest, sub.impl->next);
  // With base 14 and receivers at 16 and 20, messages 14 and 15 go. A receiver already behind base
  // leaves nothing to drop here.
  while (s.base < lowest && !s.ring.empty()) {
    s.ring.pop_front();
    ++s.base;
  }
}

// --- the hub -------------------------------------------------------------------

WsHub::WsHub(unsigned threads, std::size_t capacity)
    : threads_(std::make_shared<HubThreads>(std::max(1u, threads))), capacity_(capacity) {}

WsHub::~WsHub() {
  // Drains still queued are abandoned, and join waits for handlers already running. Channels share
  // the pool and may outlive the hub, so its threads are ended here explicitly.
  threads_->pool.stop();
  threads_->pool.join();
}

std::shared_ptr<PageChannel> WsHub::subscribe(std::string_view slug) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(slug);
  if (it != channels_.end()) return it->second;
  if (channels_.size() > kPruneAbove) {
    std::erase_if(channels_, [](const auto& kv) { return kv.second->receiver_count() == 0; });
  }
  auto ch = std::make_shared<PageChannel>(threads_, capacity_);
  channels_.emplace(std::string(slug), ch);
  return ch;
}

void WsHub::broadcast_all(const ServerMsg& msg) {
  auto env = envelope(msg);
  if (!env) return;
  std::lock_guard lock(mu_);
  // Lock order is the hub's, then a channel's, as in subscribe and release; channel code never
  // takes the hub's lock.
  for (const auto& [slug, ch] : channels_) ch->send(env);
}

void WsHub::release(std::string_view slug) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(slug);
  if (it != channels_.end() && it->second->receiver_count() == 0) channels_.erase(it);
}

std::size_t WsHub::size() const {
  std::lock_guard lock(mu_);
  return channels_.size();
}

}  // namespace skav::collab
