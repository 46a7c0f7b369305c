/*
 * Checks the complete framed banner text for task counts of one to five digits.
 */
#include "app/banner.hpp"

#include <gtest/gtest.h>

namespace corvid {
namespace {

TEST(Banner, FramesTheTaskCountRightAlignedInFourColumns) {
  struct Case {
    std::size_t count;
    std::string line;
  };
  // The count is padded on the left to four columns, so 7 gets three padding blanks. A longer
  // count is not cut: 12345 pushes the right border one column out.
  const Case cases[] = {
      {0, "│  历史任务:    0 条                  │\n"},
      {7, "│  历史任务:    7 条                  │\n"},
      {1234, "│  历史任务: 1234 条                  │\n"},
      {12345, "│  历史任务: 12345 条                  │\n"},  // wider than the frame
  };
  for (const auto& c : cases) {
    EXPECT_EQ(banner_text(c.count),
              "┌─────────────────────────────────────┐\n"
              "│       Corvidpaintdesk  v0.1.0       │\n"
              "├─────────────────────────────────────┤\n" +
                  c.line + "└─────────────────────────────────────┘\n");
  }
}

}  // namespace
}  // namespace corvid
