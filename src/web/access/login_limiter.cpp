/*
 * Counts failed logins in fixed windows, one record per address plus one shared total. A caller
 * asks refusal first, then reports the outcome through record_failure or record_success, passing
 * the same time to the calls that take one. Windows do not slide: a record starts over at the
 * first failure after its window has passed.
 */
#include "web/access/login_limiter.hpp"

#include <algorithm>

#include "core/environment_knobs.hpp"

namespace corvid {

LoginLimiter::LoginLimiter(Clock::duration window, std::size_t max_failures,
                           std::size_t max_addresses, std::size_t max_total_failures)
    : window_(window),
      total_window_(window * kTotalWindows),
      max_failures_(max_failures),
      max_addresses_(max_addresses),
      max_total_failures_(max_total_failures) {}

std::optional<LoginLimiter::Refusal> LoginLimiter::refusal(const std::string& address,
                                                           Clock::time_point now) const {
  // The total is tested first, so its refusal wins even for an address limited on its own.
  if (total_.failures >= max_total_failures_ && now - total_.window_start < total_window_)
    return Refusal{total_.window_start + total_window_ - now, true};
  const auto found = records_.find(address);
  if (found == records_.end() || !limited(found->second, now))
    return std::nullopt;
  // With a 60 s window that began 20 s ago, the wait is 40 s.
  return Refusal{found->second.window_start + window_ - now, false};
}

void LoginLimiter::record_failure(const std::string& address, Clock::time_point now) {
  if (total_.failures == 0 || now - total_.window_start >= total_window_)
    total_ = Record{now, 0};
  // Counted before the address is looked up, so a failure that gets no record below still adds to
  // the total.
  ++total_.failures;

  auto found = records_.find(address);
  if (found == records_.end()) {
    make_room(now);
    if (records_.size() >= max_addresses_)
      return;  // every remembered address is limited: this one is held back by the total
    found = records_.emplace(address, Record{now, 0}).first;
  } else if (expired(found->second, now)) {
    found->second = Record{now, 0};
  }
  ++found->second.failures;
}

void LoginLimiter::record_success(const std::string& address) {
  records_.erase(address);
}

void LoginLimiter::make_room(Clock::time_point now) {
  if (records_.size() < max_addresses_)
    return;
  std::erase_if(records_, [&](const auto& entry) { return expired(entry.second, now); });
  if (records_.size() < max_addresses_)
    return;
  // Nothing had expired, so a live record must go; if all are limited, oldest stays at end() and
  // nothing is dropped.
  auto oldest = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (!limited(it->second, now) &&
        (oldest == records_.end() || it->second.window_start < oldest->second.window_start)) {
      oldest = it;
    }
  }
  if (oldest != records_.end())
    records_.erase(oldest);
}

std::chrono::milliseconds login_window() {
  return read_knob(kLoginWindowKnob);
}

}  // namespace corvid
