#include "core/ulid.hpp"

#include <cstdlib>

#include "core/console.hpp"
#include "core/system_random.hpp"

namespace corvid {

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Adds one to the 80-bit random part; false when it wrapped around.
bool increment(std::array<std::uint8_t, 10>& bytes) {
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    if (++*it != 0)
      return true;
  }
  return false;
}

}  // namespace

void system_random_bytes(std::span<std::uint8_t> bytes) {
  if (auto read = read_system_random(bytes); !read) {
    console::print_error_line("无法读取系统随机数: ", read.error());
    std::abort();
  }
}

UlidGenerator::UlidGenerator(RandomSource random) : random_(std::move(random)) {}

std::string UlidGenerator::next() {
  return next_at(std::chrono::system_clock::now());
}

std::string UlidGenerator::next_at(std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  std::uint64_t millis = static_cast<std::uint64_t>(since_epoch.count()) & 0xFFFF'FFFF'FFFFULL;
  std::lock_guard lock(mutex_);
  // A clock that stepped back keeps the last time, so the order of ids is never broken.
  if (has_last_ && millis <= last_millis_) {
    millis = last_millis_;
    if (!increment(last_random_))
      ++millis;  // 2^80 ids in one millisecond: borrow the next
  } else {
    random_(last_random_);
  }
  last_millis_ = millis;
  has_last_ = true;
  return encode_ulid(millis, last_random_);
}

std::string encode_ulid(std::uint64_t millis, const std::array<std::uint8_t, 10>& random) {
  // 128 bits as two words; the text is 26 groups of 5 bits from the top, the first group
  // holding only the 3 highest bits.
  std::uint64_t high = (millis << 16) | (std::uint64_t{random[0]} << 8) | random[1];
  std::uint64_t low = 0;
  for (int i = 2; i < 10; ++i)
    low = (low << 8) | random[i];
  std::string text(26, '0');
  for (int i = 25; i >= 0; --i) {
    text[i] = kCrockford[low & 0x1F];
    low = (low >> 5) | (high << 59);
    high >>= 5;
  }
  return text;
}

}  // namespace corvid
