/*
 * Turns a Behaviour into the text of a response body. make_answer_body picks the first form that
 * applies and either returns fixed or verbatim text or builds a Boost.JSON tree and serializes it.
 * For a normal answer each wanted part goes through part_content_json for its content and
 * part_json for its marks, and answer_with wraps the finished array. Nothing is kept between
 * calls, and a part that cannot be made ends the call with an error text in place of a body.
 */
#include "answer_body.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <optional>

#include "answer_image.hpp"
#include "core/base64.hpp"

namespace fake_service {
namespace {

namespace json = boost::json;

std::expected<json::value, std::string> part_content_json(const AnswerPart& part) {
  switch (part.kind) {
    case AnswerPart::Kind::text:
      return json::object{{"text", part.text}};
    case AnswerPart::Kind::image: {
      // The picture is encoded anew on each call, and a failure message travels unchanged through
      // part_json to the caller of make_answer_body.
      auto image = make_answer_image(part.image_format, part.width, part.height);
      if (!image) {
        return std::unexpected(image.error());
      }
      return json::object{
          {"inlineData", json::object{{"mimeType", image->mime_type},
                                      {"data", corvid::base64_encode(image->bytes)}}}};
    }
    case AnswerPart::Kind::invalid_base64:
      // "@" and "*" lie outside the base64 alphabet, so a strict decoder must reject this data
      // although the JSON around it is well formed.
      return json::object{
          {"inlineData", json::object{{"mimeType", "image/jpeg"}, {"data", "@@not*base64@@"}}}};
    case AnswerPart::Kind::inline_without_data:
      return json::object{{"inlineData", json::object{{"mimeType", "image/jpeg"}}}};
    case AnswerPart::Kind::json:
      return part.json;
  }
  return std::unexpected(std::string("unknown part kind"));
}

// The part with its thought marks, as the service writes them beside the content.
std::expected<json::value, std::string> part_json(const AnswerPart& part) {
  auto content = part_content_json(part);
  // A Kind::json part may hold any JSON value, such as 5 or an array. as_object would throw on
  // those, so they pass through without marks.
  if (!content || !content->is_object()) {
    return content;
  }
  // Written only when set, so a "thought" member inside a Kind::json part survives a false flag
  // and is overwritten by a true one.
  if (part.thought) {
    content->as_object()["thought"] = true;
  }
  if (part.signature) {
    content->as_object()["thoughtSignature"] = *part.signature;
  }
  return content;
}

json::value usage() {
  return json::object{{"promptTokenCount", 8}, {"totalTokenCount", 8}};
}

// One candidate with the finish reason asked for; `content` null: none at all.
json::value answer_with(const Behaviour& behaviour, std::optional<json::object> content) {
  json::object candidate;
  if (content) {
    candidate["content"] = std::move(*content);
  }
  candidate["finishReason"] = behaviour.finish_reason;
  if (behaviour.finish_message) {
    candidate["finishMessage"] = *behaviour.finish_message;
  }
  candidate["index"] = 0;
  return json::object{{"candidates", json::array{std::move(candidate)}},
                      {"usageMetadata", usage()},
                      {"modelVersion", "gemini-3-pro-image-preview"}};
}

// A prompt the service refused to look at: no candidates, only the reason.
json::value blocked_prompt(const Behaviour& behaviour) {
  // Dereferenced without a test: the caller must have checked block_reason, as make_answer_body
  // does.
  json::object feedback{{"blockReason", *behaviour.block_reason}};
  if (behaviour.block_message) {
    feedback["blockReasonMessage"] = *behaviour.block_message;
  }
  return json::object{{"promptFeedback", std::move(feedback)}, {"usageMetadata", usage()}};
}

// The service's error form; "message" only when one was asked for.
json::value error_body(const Behaviour& behaviour) {
  json::object error{{"code", behaviour.status}, {"status", "FAKE_STATUS"}};
  if (behaviour.error_message) {
    error["message"] = *behaviour.error_message;
  }
  return json::object{{"error", std::move(error)}};
}

}  // namespace

std::expected<std::string, std::string> make_answer_body(const Behaviour& behaviour) {
  // The order of these tests is the precedence: raw, then an error status, then block_reason, then
  // shape. Status 503 together with a block_reason therefore gives the error form.
  if (behaviour.raw) {
    return *behaviour.raw;
  }
  if (behaviour.status < 200 || behaviour.status > 299) {
    return json::serialize(error_body(behaviour));
  }
  if (behaviour.block_reason) {
    return json::serialize(blocked_prompt(behaviour));
  }
  switch (behaviour.shape) {
    case Shape::not_json:
      return std::string("this is not JSON");
    case Shape::candidates_empty:
      return std::string(R"({"candidates":[]})");
    case Shape::parts_missing:
      return json::serialize(answer_with(behaviour, json::object{{"role", "model"}}));
    case Shape::parts_empty:
      return json::serialize(
          answer_with(behaviour, json::object{{"parts", json::array{}}, {"role", "model"}}));
    case Shape::no_content:
      return json::serialize(answer_with(behaviour, std::nullopt));
    case Shape::parts_not_array:
      return std::string(R"({"candidates":[{"content":{"parts":{"text":"a"}}}]})");
    case Shape::candidates:
      break;
  }
  json::array parts;
  if (behaviour.parts.empty()) {
    AnswerPart default_image;
    // A default AnswerPart is of the text kind, so the kind must be set here; format and size keep
    // their defaults.
    default_image.kind = AnswerPart::Kind::image;
    auto part = part_json(default_image);
    if (!part) {
      return std::unexpected(part.error());
    }
    parts.push_back(std::move(*part));
  }
  for (const AnswerPart& wanted : behaviour.parts) {
    auto part = part_json(wanted);
    if (!part) {
      return std::unexpected(part.error());
    }
    parts.push_back(std::move(*part));
  }
  return json::serialize(
      answer_with(behaviour, json::object{{"parts", std::move(parts)}, {"role", "model"}}));
}

}  // namespace fake_service
