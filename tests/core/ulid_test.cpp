#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvid
