#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace corvid {

// Makes ULIDs: 48 bits of Unix milliseconds and 80 random bits, written as 26 characters of
// Crockford Base32. Within one millisecond the random part is incremented instead of drawn
// again, so ids made by one generator sort in the order they were made.
class UlidGenerator {
 public:
  UlidGenerator();

  std::string next();
  // For tests: the id for a given time (still monotonic against earlier calls).
  std::string next_at(std::chrono::system_clock::time_point now);

 private:
  std::mutex mutex_;
  std::mt19937_64 random_;
  bool has_last_ = false;
  std::uint64_t last_millis_ = 0;
  std::array<std::uint8_t, 10> last_random_{};
};

// The 26-character text of a 128-bit value given as 6 time bytes and 10 random bytes.
std::string encode_ulid(std::uint64_t millis, const std::array<std::uint8_t, 10>& random);

}  // namespace corvid
