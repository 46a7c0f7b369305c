// The number rule of the environment knobs, and a knob read from the environment with its
// fallback whenever the variable does not hold a positive number.
#include "core/environment_knobs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace corvid {
namespace {

using namespace std::chrono_literals;

TEST(EnvironmentKnobs, ParsesOnlyWholePositiveDecimalNumbers) {
  struct Case {
    std::string_view text;
    std::optional<long long> as_signed;
    std::optional<std::uint64_t> as_unsigned;
  };
  const Case cases[] = {
      {"250", 250, 250},
      {"1", 1, 1},
      {"007", 7, 7},
      {"9223372036854775807", 9223372036854775807LL, 9223372036854775807ULL},
      {"9223372036854775808", std::nullopt, 9223372036854775808ULL},  // beyond long long
      {"18446744073709551616", std::nullopt, std::nullopt},           // beyond both
      {"", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"+5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"12x", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_positive_number<long long>(c.text), c.as_signed) << '"' << c.text << '"';
    EXPECT_EQ(parse_positive_number<std::uint64_t>(c.text), c.as_unsigned) << '"' << c.text << '"';
  }
}

// A knob of each kind, through the real environment: the value when it is a positive number,
// the fallback when the variable is unset or holds anything else.
TEST(EnvironmentKnobs, ReadsTheVariableOrFallsBack) {
  constexpr DurationKnob duration{"CORVID_KNOB_TEST_DURATION_MS", 120s};
  constexpr ByteKnob bytes{"CORVID_KNOB_TEST_BYTES", 4096};
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::milliseconds duration;
    std::size_t bytes;
  };
  const Case cases[] = {
      {nullptr, 120s, 4096}, {"250", 250ms, 250}, {"abc", 120s, 4096}, {"0", 120s, 4096},
      {"-5", 120s, 4096},    {"12x", 120s, 4096}, {"", 120s, 4096},
  };
  for (const Case& c : cases) {
    for (const char* variable : {duration.variable, bytes.variable}) {
      if (c.value == nullptr) {
        unsetenv(variable);
      } else {
        setenv(variable, c.value, 1);
      }
    }
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(read_knob(duration), c.duration) << shown;
    EXPECT_EQ(read_knob(bytes), c.bytes) << shown;
  }
  unsetenv(duration.variable);
  unsetenv(bytes.variable);
}

}  // namespace
}  // namespace corvid
