#include "genapi/http_status_text.hpp"

#include <gtest/gtest.h>

namespace corvid {
namespace {

TEST(ReasonPhrase, RegisteredCodesOnly) {
  EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(http_reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(http_reason_phrase(413), "Content Too Large");
  EXPECT_EQ(http_reason_phrase(511), "Network Authentication Required");
  for (long unassigned : {0L, 99L, 306L, 418L, 499L, 599L, 1000L}) {
    EXPECT_EQ(http_reason_phrase(unassigned), std::nullopt) << unassigned;
  }
}

}  // namespace
}  // namespace corvid
