/*
 * Counts failures per address in a fixed window that does not slide with later failures. The
 * caller asks refusal first, then reports the outcome through record_failure or record_success.
 * Expiry is lazy: a stale record reads as no refusal, and is reset by the next failure or dropped
 * when room is needed.
 */
#include "web/login_limiter.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace corvid {

LoginLimiter::LoginLimiter(Clock::duration window, std::size_t max_failures,
                           std::size_t max_addresses)
    : window_(window), max_failures_(max_failures), max_addresses_(max_addresses) {}

std::optional<LoginLimiter::Clock::duration> LoginLimiter::refusal(const std::string& address,
                                                                   Clock::time_point now) const {
  const auto found = records_.find(address);
  if (found == records_.end() || expired(found->second, now) ||
      found->second.failures < max_failures_) {
    return std::nullopt;
  }
  // Above zero, as expired records returned earlier: a 60 s window begun at 0 s leaves 15 s at 45
  // s.
  return found->second.window_start + window_ - now;
}

void LoginLimiter::record_failure(const std::string& address, Clock::time_point now) {
  auto found = records_.find(address);
  if (found == records_.end()) {
    // Runs before the insertion, so the new record cannot be the one evicted.
    make_room(now);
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
  // With a limit of zero the map may be empty here, and erasing end() would be undefined.
  if (records_.size() < max_addresses_ || records_.empty())
    return;
  const auto oldest = std::min_element(
      records_.begin(), records_.end(),
      [](const auto& a, const auto& b) { return a.second.window_start < b.second.window_start; });
  records_.erase(oldest);
}

std::chrono::milliseconds login_window() {
  constexpr std::chrono::milliseconds kDefault = std::chrono::minutes(1);
  const char* configured = std::getenv("CORVID_LOGIN_WINDOW_MS");
  if (configured == nullptr)
    return kDefault;
  const std::string_view text(configured);
  long long milliseconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  // The whole text must be a number: "500" gives 500 ms, while "500ms", "0" and "-5" give the
  // default.
  if (error != std::errc{} || end != text.data() + text.size() || milliseconds <= 0)
    return kDefault;
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace corvid
