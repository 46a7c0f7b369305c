/*
 * Counts the open connections of each address under one mutex; try_open raises a count and returns
 * a Slot whose destructor lowers it.
 */
#include "web/connection_counts.hpp"

namespace corvid {

ConnectionCounts::Slot::~Slot() {
  // A moved-from Slot holds null, so one connection is given back once.
  if (counts_)
    counts_->close(address_);
}

std::optional<ConnectionCounts::Slot> ConnectionCounts::try_open(
    const boost::asio::ip::address& address) {
  {
    std::lock_guard lock(mutex_);
    std::size_t& open = open_[address];
    if (open >= max_per_address_)
      return std::nullopt;
    ++open;
  }
  return Slot(shared_from_this(), address);
}

void ConnectionCounts::close(const boost::asio::ip::address& address) noexcept {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(address);
  if (found != open_.end() && --found->second == 0)
    open_.erase(found);
}

}  // namespace corvid
