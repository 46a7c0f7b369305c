/*
 * Messages pass through a queue of numbered slots, where taking a number and delivering are
 * separate steps. A slot enters either ready with its message or empty and held by a Reservation,
 * which later settles it. Draining pops ready slots from the head and stops at the first unready
 * one, so a single open reservation holds back everything behind it. One mutex guards the slots,
 * the subscriptions and the draining flag, and it is released while a frame is built and
 * delivered.
 */
#include "engine/broadcaster.hpp"

#include <algorithm>
#include <utility>

namespace corvid {

Broadcaster::Reservation::Reservation(Broadcaster& owner, std::uint64_t sequence)
    : owner_(&owner), sequence_(sequence) {}

// Leaves the source without an owner, so its destructor does not settle the slot that now belongs
// to this object.
Broadcaster::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), sequence_(other.sequence_) {}

Broadcaster::Reservation::~Reservation() {
  // An unfilled place must not hold back every later message for ever.
  if (owner_ != nullptr)
    owner_->settle(sequence_, std::nullopt);
}

void Broadcaster::Reservation::fill(ServerMessage message) {
  if (owner_ == nullptr)
    return;
  // The owner is cleared before settling, so neither a second fill nor the destructor can settle a
  // slot that may already have been popped.
  std::exchange(owner_, nullptr)->settle(sequence_, std::move(message));
}

void Broadcaster::subscribe(const std::shared_ptr<BroadcastSubscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  // With next_sequence_ at 5, slot 4 is skipped for this subscriber even if still undelivered, and
  // slot 5 is its first.
  subscribers_.push_back(Subscription{subscriber, next_sequence_});
}

void Broadcaster::unsubscribe(const BroadcastSubscriber* subscriber) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [subscriber](const Subscription& subscription) {
    auto strong = subscription.subscriber.lock();
    return !strong || strong.get() == subscriber;
  });
}

void Broadcaster::place(ServerMessage message) {
  std::lock_guard lock(mutex_);
  slots_.push_back(Slot{next_sequence_++, true, std::move(message), nullptr});
}

void Broadcaster::place_for(ServerMessage message, const BroadcastSubscriber* receiver) {
  std::lock_guard lock(mutex_);
  slots_.push_back(Slot{next_sequence_++, true, std::move(message), receiver});
}

Broadcaster::Reservation Broadcaster::reserve() {
  std::lock_guard lock(mutex_);
  const std::uint64_t sequence = next_sequence_++;
  slots_.push_back(Slot{sequence, false, std::nullopt, nullptr});
  return Reservation(*this, sequence);
}

Broadcaster::Reservation Broadcaster::reserve_for(const BroadcastSubscriber* addressee) {
  std::lock_guard lock(mutex_);
  const std::uint64_t sequence = next_sequence_++;
  slots_.push_back(Slot{sequence, false, std::nullopt, addressee});
  return Reservation(*this, sequence);
}

// An unready slot is never popped, so the slot is still queued here. With the head at 7, sequence
// 9 is at index 2.
void Broadcaster::settle(std::uint64_t sequence, std::optional<ServerMessage> message) {
  {
    std::lock_guard lock(mutex_);
    // Slots are in sequence order and only the head is ever removed, so the slot is found by
    // its distance from the head.
    Slot& slot = slots_[static_cast<std::size_t>(sequence - slots_.front().sequence)];
    slot.message = std::move(message);
    slot.ready = true;
  }
  drain();
}

void Broadcaster::publish(ServerMessage message) {
  place(std::move(message));
  drain();
}

void Broadcaster::drain() {
  std::unique_lock lock(mutex_);
  if (draining_)
    return;
  draining_ = true;
  std::vector<std::shared_ptr<BroadcastSubscriber>> receivers;
  while (!slots_.empty() && slots_.front().ready) {
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    receivers.clear();
    bool expired = false;
    for (const Subscription& subscription : subscribers_) {
      if (subscription.first_sequence > slot.sequence)
        continue;
      if (auto strong = subscription.subscriber.lock()) {
        if (slot.addressee == nullptr || slot.addressee == strong.get())
          receivers.push_back(std::move(strong));
      } else
        expired = true;
    }
    if (expired)
      std::erase_if(subscribers_, [](const Subscription& s) { return s.subscriber.expired(); });
    if (!slot.message || receivers.empty())
      continue;
    // Only one thread drains at a time, so delivering outside the lock keeps the sequence.
    lock.unlock();
    try {
      const SharedFrame frame = make_frame(*slot.message);
      slot.message.reset();
      for (const auto& receiver : receivers)
        receiver->deliver(frame);
    } catch (...) {
      // Out of memory for one frame: that message is lost, the channel must go on.
    }
    receivers.clear();
    lock.lock();
  }
  // Cleared under the same lock hold as the last look at the queue, so a caller that returned
  // early had its ready message seen by this loop.
  draining_ = false;
}

std::size_t Broadcaster::subscriber_count() {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace corvid
