#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace corvid {

// The environment knobs: CORVID_* variables through which a test shrinks one deadline or bound
// of the server, so that reaching it takes milliseconds or kilobytes rather than minutes or
// gigabytes. Every knob is named once, in the table below, with the value the server uses
// otherwise; nothing else of the server reads a CORVID_* variable. A knob is read when the part
// that uses it is made (the service client, the server's shared context), not on every use.
//
// A knob's value is a whole positive decimal number, digits only. Anything else (unset, empty,
// a sign, a space, a fraction, zero, a negative number, one too large for the type) leaves the
// default in force, silently: these are test settings, not configuration a user writes.
template <typename Value>
struct EnvironmentKnob {
  const char* variable;
  Value fallback;  // in force when the variable is unset or not a positive number
};

using DurationKnob = EnvironmentKnob<std::chrono::milliseconds>;
using ByteKnob = EnvironmentKnob<std::size_t>;

// The time limit of one request to the generation service, connecting included, until the
// whole answer body has been read.
inline constexpr DurationKnob kRequestTimeoutKnob{"CORVID_REQUEST_TIMEOUT_MS",
                                                  std::chrono::seconds(120)};
// The largest answer body of the service read: above the largest legal answer (a 512 MiB image
// as Base64, plus its text). A longer one fails the request with "回应过大".
inline constexpr ByteKnob kMaxAnswerBytesKnob{"CORVID_MAX_ANSWER_BYTES", std::size_t{600} << 20};
// The most bytes all answer bodies being received may hold together.
inline constexpr ByteKnob kMaxAnswersInFlightBytesKnob{"CORVID_MAX_ANSWERS_IN_FLIGHT_BYTES",
                                                       std::size_t{2} << 30};
// How long a page may take to accept one message before it is closed.
inline constexpr DurationKnob kSendTimeoutKnob{"CORVID_SEND_TIMEOUT_MS", std::chrono::seconds(60)};
// How many bytes of messages a page may leave unsent before it is closed.
inline constexpr ByteKnob kMaxQueuedBytesKnob{"CORVID_MAX_QUEUED_BYTES", std::size_t{512} << 20};
// How long a new connection may take to send its first whole request before it is closed.
inline constexpr DurationKnob kFirstRequestTimeoutKnob{"CORVID_FIRST_REQUEST_TIMEOUT_MS",
                                                       std::chrono::seconds(10)};
// The window in which failed logins of one address are counted; the long window of the total
// of all addresses is ten of them.
inline constexpr DurationKnob kLoginWindowKnob{"CORVID_LOGIN_WINDOW_MS", std::chrono::minutes(1)};

// `text` as a whole positive decimal number of type Number; nullopt for anything else (see
// above: a sign, a space, trailing characters, zero, out of range).
template <std::integral Number>
std::optional<Number> parse_positive_number(std::string_view text) {
  Number number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size() || number <= 0) {
    return std::nullopt;
  }
  return number;
}

// The knob's value from the environment, or its fallback.
std::chrono::milliseconds read_knob(const DurationKnob& knob);
std::size_t read_knob(const ByteKnob& knob);

}  // namespace corvid
