#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace corvid {

// The open connections of each peer address, at most `max_per_address` each: one client that
// opens connections and sends nothing cannot take every descriptor of the process, and the
// others (every other address) are still served.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
 public:
  static constexpr std::size_t kMaxPerAddress = 256;

  // One open connection, counted until it is destroyed. Move-only.
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ConnectionCounts;
    Slot(std::shared_ptr<ConnectionCounts> counts, boost::asio::ip::address address)
        : counts_(std::move(counts)), address_(std::move(address)) {}
    std::shared_ptr<ConnectionCounts> counts_;  // null once moved from
    boost::asio::ip::address address_;
  };

  explicit ConnectionCounts(std::size_t max_per_address = kMaxPerAddress)
      : max_per_address_(max_per_address) {}

  // A slot for one more connection from `address`; nullopt when it already has the most.
  // Only for an object owned by a shared_ptr.
  std::optional<Slot> try_open(const boost::asio::ip::address& address);

 private:
  void close(const boost::asio::ip::address& address) noexcept;

  const std::size_t max_per_address_;
  std::mutex mutex_;
  std::map<boost::asio::ip::address, std::size_t> open_;  // under mutex_; no zero counts
};

}  // namespace corvid
