/*
 * Looks the variable up afresh on each call and falls back when it is unset or its text is refused
 * by the parser.
 */
#include "core/environment_knobs.hpp"

#include <cstdlib>

namespace corvid {
namespace {

template <std::integral Number>
std::optional<Number> positive_number_from_environment(const char* variable) {
  const char* configured = std::getenv(variable);
  if (configured == nullptr) {
    return std::nullopt;
  }
  return parse_positive_number<Number>(configured);
}

}  // namespace

std::chrono::milliseconds read_knob(const DurationKnob& knob) {
  // Parsed as the signed tick count: "250" gives 250 ms, while "-5" converts and is then refused
  // as not positive.
  const auto milliseconds =
      positive_number_from_environment<std::chrono::milliseconds::rep>(knob.variable);
  return milliseconds ? std::chrono::milliseconds(*milliseconds) : knob.fallback;
}

std::size_t read_knob(const ByteKnob& knob) {
  return positive_number_from_environment<std::size_t>(knob.variable).value_or(knob.fallback);
}

}  // namespace corvid
