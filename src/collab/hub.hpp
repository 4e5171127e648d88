// The switchboard of live-editing messages: one broadcast channel per page,
// which every socket of the page subscribes to, and a send to every page.
//
// A channel is a ring of the newest messages, each stored once as its JSON
// text. Sending never waits: it puts the message in the ring and wakes the
// receivers, whose handlers run on strands of the hub's own threads. A
// receiver that pauses (its socket does not read) and falls more than the
// ring's capacity behind loses the oldest messages and is told how many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "collab/messages.hpp"

namespace skav::collab {

// One message in a channel: its text, made once, and what the forwarders
// need to choose who gets it.
struct Envelope {
  std::string text;
  std::uint64_t origin = 0;  // the sending socket; 0 for the server
  bool echo = false;         // back to the origin too (a confirmation)
  bool closes = false;       // the page is gone: its sockets close after it
};

// What a receiver gets: a message, or, after a fall behind, how many it lost.
struct Delivery {
  std::shared_ptr<const Envelope> msg;
  std::uint64_t lost = 0;
};
// Returns false to pause until Receiver::resume.
using DeliveryHandler = std::function<bool(const Delivery&)>;

class PageChannel;
struct HubThreads;

class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  ~Receiver();
  // Goes on after a pause.
  void resume();
  // Leaves the channel: no handler call starts after this returns.
  void stop();

 private:
  friend class PageChannel;
  struct Impl;
  explicit Receiver(std::unique_ptr<Impl> impl);
  void wake();
  void drain();
  std::unique_ptr<Impl> impl_;
};

class PageChannel : public std::enable_shared_from_this<PageChannel> {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit PageChannel(std::shared_ptr<HubThreads> threads, std::size_t capacity = kCapacity);
  ~PageChannel();

  // False when the channel has no receiver: the message is dropped.
  bool send(std::shared_ptr<const Envelope> env);
  bool send(const ServerMsg& msg, std::uint64_t origin = 0, bool echo = false);
  std::size_t receiver_count() const;
  // Every message sent from now on reaches `handler`, in order.
  std::shared_ptr<Receiver> subscribe(DeliveryHandler handler);

 private:
  friend class Receiver;
  struct Slot;
  std::optional<Delivery> next_for(Receiver::Impl& r);
  void leave(Receiver::Impl* r);
  void trim_locked();

  std::shared_ptr<HubThreads> threads_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::unique_ptr<Slot> slot_;
};

class WsHub {
 public:
  static constexpr std::size_t kPruneAbove = 999;

  explicit WsHub(unsigned threads = 2, std::size_t capacity = PageChannel::kCapacity);
  ~WsHub();
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  // The page's channel, made when absent; with more than kPruneAbove
  // channels a new one first sweeps out those without receivers.
  std::shared_ptr<PageChannel> subscribe(std::string_view slug);
  // A copy to every channel; the text is made once.
  void broadcast_all(const ServerMsg& msg);
  // Drops the page's channel when no receiver is left.
  void release(std::string_view slug);
  std::size_t size() const;

 private:
  std::shared_ptr<HubThreads> threads_;
  std::size_t capacity_;
  mutable std::mutex mu_;  // the hub lock
  std::map<std::string, std::shared_ptr<PageChannel>, std::less<>> channels_;
};

// The text of a message, or none when JSON cannot hold it.
std::shared_ptr<const Envelope> envelope(const ServerMsg& msg, std::uint64_t origin = 0, bool echo = false);

}  // namespace skav::collab
