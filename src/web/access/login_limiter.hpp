#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvid {

// Failed password attempts, per client address and for all addresses together.
//
// Per address: an address that has failed `max_failures` times within one window is refused
// until that window (which began at its first counted failure) has passed; then its count
// starts again from nothing. Together: once `max_total_failures` failures from any addresses
// fall within one long window (ten windows, beginning at its first failure), every attempt is
// refused until it has passed, the right password included. Rotating source addresses
// therefore buys no more guesses; the owner pays for an attack with a wait.
//
// Only failures are counted, so someone who knows the password is never slowed down by their
// own logins. The memory is bounded: at most `max_addresses` addresses are remembered; a new
// one first drops the expired records, then the record whose window began first among those
// not limited. An address that is still limited is never forgotten (the total limit keeps
// their number far below the bound). Not synchronised: the owner holds a lock around every
// call.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxFailures = 5;
  static constexpr std::size_t kMaxTotalFailures = 60;
  static constexpr int kTotalWindows = 10;  // the long window, in windows
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit LoginLimiter(Clock::duration window, std::size_t max_failures = kMaxFailures,
                        std::size_t max_addresses = kMaxAddresses,
                        std::size_t max_total_failures = kMaxTotalFailures);

  struct Refusal {
    Clock::duration wait;  // until an attempt may be made again
    bool everyone;         // the total limit: every address waits
  };
  // Why `address` may not try now; nullopt: it may.
  std::optional<Refusal> refusal(const std::string& address, Clock::time_point now) const;
  void record_failure(const std::string& address, Clock::time_point now);
  // A right password from `address` forgets its earlier failures (not the total's).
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
  bool limited(const Record& record, Clock::time_point now) const {
    return !expired(record, now) && record.failures >= max_failures_;
  }
  void make_room(Clock::time_point now);

  Clock::duration window_;
  Clock::duration total_window_;
  std::size_t max_failures_;
  std::size_t max_addresses_;
  std::size_t max_total_failures_;
  Record total_{};
  std::unordered_map<std::string, Record> records_;
};

// The window of the limiter: one minute, or CORVID_LOGIN_WINDOW_MS for tests
// (core/environment_knobs.hpp); the long window of the total is ten of them.
std::chrono::milliseconds login_window();

}  // namespace corvid
