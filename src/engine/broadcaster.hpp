#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "protocol/server_message.hpp"

namespace corvid {

// A connection that receives every published message.
class BroadcastSubscriber {
 public:
  virtual ~BroadcastSubscriber() = default;
  // Called with the broadcaster's lock held, in publish order: must only queue the frame.
  virtual void deliver(const SharedFrame& frame) = 0;
};

// The broadcast channel: each message is serialised once into an immutable shared buffer
// that every subscriber queues and sends; no per-connection copy. Publishing never waits.
class Broadcaster {
 public:
  void subscribe(const std::shared_ptr<BroadcastSubscriber>& subscriber);
  void unsubscribe(const BroadcastSubscriber* subscriber);
  void publish(const ServerMessage& message);
  void publish_frame(const SharedFrame& frame);
  std::size_t subscriber_count();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<BroadcastSubscriber>> subscribers_;
};

}  // namespace corvid
