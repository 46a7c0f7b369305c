#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_service {

// One part of a generated answer.
struct AnswerPart {
  enum class Kind { text, image, invalid_base64, inline_without_data, json };
  Kind kind = Kind::text;
  std::string text;                   // Kind::text
  std::string image_format = "jpeg";  // Kind::image, see answer_image.hpp
  int width = 8;
  int height = 8;
  boost::json::value json;  // Kind::json: the part exactly as given
  bool thought = false;     // marked "thought": true (a thought summary or a draft image)
  std::optional<std::string> signature;  // "thoughtSignature"
};

enum class Drop { none, before_status, mid_body };

// The body's overall form; `candidates` builds the normal answer from `parts`.
enum class Shape {
  candidates,
  not_json,
  candidates_empty,
  parts_missing,
  parts_empty,
  parts_not_array,
  no_content  // a candidate without "content", as a blocked result comes
};

// How the fake answers one generation request.
struct Behaviour {
  int status = 200;
  bool interim = false;  // a "100 Continue" before the final answer
  std::int64_t delay_ms = 0;
  Drop drop = Drop::none;
  std::int64_t stall_ms = 0;  // pause after half of the body
  bool close = false;         // "Connection: close" and close after the answer
  std::string content_type = "application/json";
  Shape shape = Shape::candidates;
  std::optional<std::string> raw;            // the body verbatim
  std::vector<AnswerPart> parts;             // empty: one 8x8 JPEG image
  std::optional<std::string> error_message;  // "message" of an error status's body
  std::string finish_reason = "STOP";        // of the candidate
  std::optional<std::string> finish_message;
  std::optional<std::string> block_reason;  // a blocked prompt: promptFeedback, no candidates
  std::optional<std::string> block_message;
  bool gzip = false;  // the body sent gzip-compressed, with "Content-Encoding: gzip"
};

// From a JSON object of the control endpoint.
std::expected<Behaviour, std::string> behaviour_from_json(const boost::json::value& value);

// From the text of a prompt directive: "status=500; parts=text:a|image:webp:16x8".
std::expected<Behaviour, std::string> behaviour_from_directive(std::string_view directive);

// The first "[[fake:...]]" in `text`, without the brackets and the prefix.
std::optional<std::string_view> find_directive(std::string_view text);

}  // namespace fake_service
