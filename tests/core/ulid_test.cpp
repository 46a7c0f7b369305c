#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/ulid.hpp"

namespace corvid {
namespace {

TEST(Ulid, EncodesTimeAndRandomPartInCrockfordBase32) {
  std::array<std::uint8_t, 10> zero{};
  EXPECT_EQ(encode_ulid(0, zero), "00000000000000000000000000");
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(encode_ulid(0xFFFF'FFFF'FFFFULL, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // The published example: time 1469918176385 gives the prefix "01ARYZ6S41".
  EXPECT_EQ(encode_ulid(1469918176385ULL, zero).substr(0, 10), "01ARYZ6S41");
  std::array<std::uint8_t, 10> one{};
  one[9] = 1;
  EXPECT_EQ(encode_ulid(0, one), "00000000000000000000000001");
}

TEST(Ulid, IdsAreUniqueAndOrderedWithinAndAcrossMilliseconds) {
  UlidGenerator generator;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i)
    ids.push_back(generator.next_at(now));  // one millisecond
  ids.push_back(generator.next_at(now + std::chrono::milliseconds(1)));
  ids.push_back(generator.next_at(now - std::chrono::seconds(5)));  // the clock stepped back
  for (std::size_t i = 1; i < ids.size(); ++i)
    EXPECT_LT(ids[i - 1], ids[i]) << i;
  EXPECT_EQ(ids.front().substr(0, 10), ids[999].substr(0, 10));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  }
  // Two generators draw different random parts.
  UlidGenerator other;
  EXPECT_NE(generator.next_at(now + std::chrono::hours(1)).substr(10),
            other.next_at(now + std::chrono::hours(1)).substr(10));
}

// The random part of each new millisecond is exactly what the source gave, drawn once per
// millisecond; the ids of one millisecond count up from it.
TEST(Ulid, RandomPartComesFromTheSourceOncePerMillisecond) {
  int draws = 0;
  UlidGenerator generator([&](std::span<std::uint8_t> bytes) {
    ASSERT_EQ(bytes.size(), 10u);
    ++draws;
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(0x10 * draws + i);
  });
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1469918176385));
  std::array<std::uint8_t, 10> first{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19};
  EXPECT_EQ(generator.next_at(now), encode_ulid(1469918176385ULL, first));
  first[9] += 1;
  EXPECT_EQ(generator.next_at(now), encode_ulid(1469918176385ULL, first));
  EXPECT_EQ(draws, 1);
  std::array<std::uint8_t, 10> second{0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29};
  EXPECT_EQ(generator.next_at(now + std::chrono::milliseconds(1)),
            encode_ulid(1469918176386ULL, second));
  EXPECT_EQ(draws, 2);
}

// An 80-bit random part at its top wraps into the next millisecond and stays in order.
TEST(Ulid, IncrementAtTheTopOfTheRandomPartBorrowsTheNextMillisecond) {
  UlidGenerator generator([](std::span<std::uint8_t> bytes) { std::ranges::fill(bytes, 0xFF); });
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(5000));
  const std::string top = generator.next_at(now);
  const std::string wrapped = generator.next_at(now);
  EXPECT_LT(top, wrapped);
  EXPECT_EQ(wrapped, encode_ulid(5001, {}));
}

}  // namespace
}  // namespace corvid
