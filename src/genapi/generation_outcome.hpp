#pragma once

#include <string>
#include <variant>

namespace corvid {

struct ImageOutcome {
  std::string base64;  // the service's "data", not decoded
};
struct TextOutcome {
  std::string text;
};
struct FailureOutcome {
  std::string text;  // becomes the task's error
};
using GenerationOutcome = std::variant<ImageOutcome, TextOutcome, FailureOutcome>;

}  // namespace corvid
