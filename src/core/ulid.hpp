#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace corvid {

// Fills its argument with random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// The operating system's cryptographic source (getrandom). It waits until the kernel's pool is
// ready and does not fail on a kernel that has the call; should it fail all the same, the
// process ends with a message on standard error rather than hand out guessable ids.
void system_random_bytes(std::span<std::uint8_t> bytes);

// Makes ULIDs: 48 bits of Unix milliseconds and 80 random bits, written as 26 characters of
// Crockford Base32. The random bits of each new millisecond come from `random` (by default
// the operating system), so one id tells nothing about the next; within one millisecond the
// random part is incremented instead of drawn again, so ids made by one generator sort in the
// order they were made.
class UlidGenerator {
 public:
  explicit UlidGenerator(RandomSource random = system_random_bytes);

  std::string next();
  // For tests: the id for a given time (still monotonic against earlier calls).
  std::string next_at(std::chrono::system_clock::time_point now);

 private:
  std::mutex mutex_;
  RandomSource random_;
  bool has_last_ = false;
  std::uint64_t last_millis_ = 0;
  std::array<std::uint8_t, 10> last_random_{};
};

// The 26-character text of a 128-bit value given as 6 time bytes and 10 random bytes.
std::string encode_ulid(std::uint64_t millis, const std::array<std::uint8_t, 10>& random);

}  // namespace corvid
