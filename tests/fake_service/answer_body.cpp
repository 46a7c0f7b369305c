#include "answer_body.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "answer_image.hpp"
#include "core/base64.hpp"

namespace fake_service {
namespace {

namespace json = boost::json;

std::expected<json::value, std::string> part_json(const AnswerPart& part) {
  switch (part.kind) {
    case AnswerPart::Kind::text:
      return json::object{{"text", part.text}};
    case AnswerPart::Kind::image: {
      auto image = make_answer_image(part.image_format, part.width, part.height);
      if (!image) {
        return std::unexpected(image.error());
      }
      return json::object{
          {"inlineData", json::object{{"mimeType", image->mime_type},
                                      {"data", corvid::base64_encode(image->bytes)}}}};
    }
    case AnswerPart::Kind::invalid_base64:
      return json::object{
          {"inlineData", json::object{{"mimeType", "image/jpeg"}, {"data", "@@not*base64@@"}}}};
    case AnswerPart::Kind::inline_without_data:
      return json::object{{"inlineData", json::object{{"mimeType", "image/jpeg"}}}};
    case AnswerPart::Kind::json:
      return part.json;
  }
  return std::unexpected(std::string("unknown part kind"));
}

json::value candidates_with(json::value parts) {
  return json::object{
      {"candidates", json::array{json::object{
                         {"content", json::object{{"parts", std::move(parts)}, {"role", "model"}}},
                         {"finishReason", "STOP"},
                         {"index", 0}}}}};
}

}  // namespace

std::expected<std::string, std::string> make_answer_body(const Behaviour& behaviour) {
  if (behaviour.raw) {
    return *behaviour.raw;
  }
  if (behaviour.status < 200 || behaviour.status > 299) {
    return json::serialize(json::object{
        {"error", json::object{{"code", behaviour.status}, {"message", "fake service error"}}}});
  }
  switch (behaviour.shape) {
    case Shape::not_json:
      return std::string("this is not JSON");
    case Shape::candidates_empty:
      return std::string(R"({"candidates":[]})");
    case Shape::parts_missing:
      return std::string(R"({"candidates":[{"content":{"role":"model"}}]})");
    case Shape::parts_empty:
      return std::string(R"({"candidates":[{"content":{"parts":[]}}]})");
    case Shape::parts_not_array:
      return std::string(R"({"candidates":[{"content":{"parts":{"text":"a"}}}]})");
    case Shape::candidates:
      break;
  }
  json::array parts;
  if (behaviour.parts.empty()) {
    AnswerPart default_image;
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
  return json::serialize(candidates_with(std::move(parts)));
}

}  // namespace fake_service
