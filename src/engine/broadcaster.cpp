#include "engine/broadcaster.hpp"

#include <algorithm>

namespace corvid {

void Broadcaster::subscribe(const std::shared_ptr<BroadcastSubscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscriber);
}

void Broadcaster::unsubscribe(const BroadcastSubscriber* subscriber) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [subscriber](const std::weak_ptr<BroadcastSubscriber>& weak) {
    auto strong = weak.lock();
    return !strong || strong.get() == subscriber;
  });
}

void Broadcaster::publish(const ServerMessage& message) {
  // Serialised before the lock: the lock only orders the hand-over to the subscribers.
  publish_frame(make_frame(message));
}

void Broadcaster::publish_frame(const SharedFrame& frame) {
  std::lock_guard lock(mutex_);
  bool expired = false;
  for (const auto& weak : subscribers_) {
    if (auto subscriber = weak.lock()) {
      subscriber->deliver(frame);
    } else {
      expired = true;
    }
  }
  if (expired) {
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
  }
}

std::size_t Broadcaster::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace corvid
