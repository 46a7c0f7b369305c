#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/server_message.hpp"

namespace corvid {

// A connection that receives every published message.
class BroadcastSubscriber {
 public:
  virtual ~BroadcastSubscriber() = default;
  // Called in publish order, from whichever thread delivers: must only queue the frame.
  virtual void deliver(const SharedFrame& frame) = 0;
};

// The broadcast channel.
//
// Ordering: a message takes its place in one sequence when it is placed (place(), publish(),
// reserve()), and every subscriber receives the messages in that sequence, each exactly once,
// beginning with the first message placed after it subscribed. Whoever changes shared state
// places the message about the change while still holding the lock of that change, so the
// sequence is the order of the changes; the message is serialised afterwards, outside that
// lock and outside the channel's own lock, by whichever caller of drain() delivers it.
//
// Each message is serialised once into an immutable shared buffer that every subscriber
// queues and sends: no per-connection copy. Placing never waits for a subscriber; a place
// reserved ahead of time holds back the messages after it until it is filled or abandoned.
class Broadcaster {
 public:
  // A place in the sequence whose message is not known yet (say, a list that still needs a
  // database read). Filled once; abandoned (skipped) when it goes away unfilled.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();
    // Puts the message in its place and delivers what is ready.
    void fill(ServerMessage message);

   private:
    friend class Broadcaster;
    Reservation(Broadcaster& owner, std::uint64_t sequence);
    Broadcaster* owner_;
    std::uint64_t sequence_;
  };

  // The subscriber receives every message placed from now on.
  void subscribe(const std::shared_ptr<BroadcastSubscriber>& subscriber);
  void unsubscribe(const BroadcastSubscriber* subscriber);

  // Takes the next place; the message goes out at the next drain(). Cheap enough to call
  // under any lock: it moves the message, nothing else.
  void place(ServerMessage message);
  // Takes the next place for a message that only `receiver` gets (if it is still subscribed
  // then): an answer to one page, in order with what every page receives.
  void place_for(ServerMessage message, const BroadcastSubscriber* receiver);
  [[nodiscard]] Reservation reserve();
  // A place whose message goes to `addressee` alone (an answer to one page), in the same
  // sequence as every other message, so it keeps its order among the broadcasts that page
  // receives. `addressee` is only compared, never called: a page that is gone, or that
  // subscribed after this place, receives nothing.
  [[nodiscard]] Reservation reserve_for(const BroadcastSubscriber* addressee);
  // Serialises and delivers every ready message at the head of the sequence. Returns at once
  // when another thread is delivering: that thread delivers this caller's messages too.
  void drain();
  // place() then drain(), for callers that hold no lock.
  void publish(ServerMessage message);

  std::size_t subscriber_count();

 private:
  struct Slot {
    std::uint64_t sequence = 0;
    bool ready = false;
    std::optional<ServerMessage> message;            // empty in a ready slot: abandoned
    const BroadcastSubscriber* addressee = nullptr;  // null: every subscriber
  };
  struct Subscription {
    std::weak_ptr<BroadcastSubscriber> subscriber;
    std::uint64_t first_sequence = 0;
  };
  void settle(std::uint64_t sequence, std::optional<ServerMessage> message);

  std::mutex mutex_;
  std::uint64_t next_sequence_ = 0;
  std::deque<Slot> slots_;  // placed and not yet delivered, in sequence order
  bool draining_ = false;
  std::vector<Subscription> subscribers_;
};

}  // namespace corvid
