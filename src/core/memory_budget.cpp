/*
 * Admits jobs against a byte limit in ticket order, blocking each caller until its turn has come
 * and its bytes fit. reserve() adds to the shared count and hands back a Reservation, whose
 * release() subtracts the same bytes through give_back(). Both changes are made under the mutex,
 * and the waiters are woken after it is unlocked.
 */
#include "core/memory_budget.hpp"

#include <algorithm>
#include <utility>

namespace corvid {

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  // Without this check, assigning a reservation to itself would give back its own bytes.
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Reservation::release() noexcept {
  if (budget_ != nullptr)
    std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0));
}

MemoryBudget::Reservation MemoryBudget::reserve(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] {
    if (ticket != serving_ticket_)
      return false;
    // The clamp keeps the subtraction from wrapping while an oversized job holds more than the
    // capacity. With capacity 100 and 70 reserved, 30 bytes pass and 31 wait.
    return reserved_ == 0 || bytes <= capacity_ - std::min(reserved_, capacity_);
  });
  reserved_ += bytes;
  peak_ = std::max(peak_, reserved_);
  ++serving_ticket_;
  lock.unlock();
  // The next in line may fit beside this one.
  changed_.notify_all();
  return Reservation(this, bytes);
}

void MemoryBudget::give_back(std::uint64_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
  }
  changed_.notify_all();
}

std::uint64_t MemoryBudget::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::uint64_t MemoryBudget::peak_reserved() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace corvid
