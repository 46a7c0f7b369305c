#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvid {

// Failed password attempts per client address. An address that has failed `max_failures`
// times within one window is refused until that window (which began at its first counted
// failure) has passed; then its count starts again from nothing. Only failures are counted, so
// someone who knows the password is never slowed down by their own logins.
//
// The memory is bounded: at most `max_addresses` addresses are remembered. When a new address
// would exceed that, the expired records are dropped first, and if none has expired the record
// whose window began first goes. Not synchronised: the owner holds a lock around every call.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxFailures = 5;
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit LoginLimiter(Clock::duration window, std::size_t max_failures = kMaxFailures,
                        std::size_t max_addresses = kMaxAddresses);

  // How long `address` must still wait before it may try again; nullopt: it may try now.
  std::optional<Clock::duration> refusal(const std::string& address, Clock::time_point now) const;
  void record_failure(const std::string& address, Clock::time_point now);
  // A right password from `address` forgets its earlier failures.
  void record_success(const std::string& address);

  std::size_t remembered_addresses() const { return records_.size(); }

 private:
  struct Record {
    Clock::time_point window_start;
    std::size_t failures = 0;
  };
  bool expired(const Record& record, Clock::time_point now) const {
    return now - record.window_start >= window_;
  }
  void make_room(Clock::time_point now);

  Clock::duration window_;
  std::size_t max_failures_;
  std::size_t max_addresses_;
  std::unordered_map<std::string, Record> records_;
};

// The window of the limiter: one minute, or CORVID_LOGIN_WINDOW_MS (a positive whole number of
// milliseconds) for tests.
std::chrono::milliseconds login_window();

}  // namespace corvid
