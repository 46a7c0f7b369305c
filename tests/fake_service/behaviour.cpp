/*
 * Reads the description of a fake answer, either as JSON or as a short directive embedded in other
 * text, and checks it into a Behaviour. There is one set of rules: behaviour_from_directive only
 * translates its settings into a JSON object and hands that to behaviour_from_json, which applies
 * defaults, types and ranges. find_directive comes before both when the directive has to be cut
 * out of a larger text. Errors are returned as readable strings, and the first one found ends the
 * reading, so no half-filled Behaviour gets out.
 */
#include "behaviour.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <utility>

namespace fake_service {
namespace {

namespace json = boost::json;

// A missing member gives the fallback, but one of the wrong type is an error and is not replaced
// by the fallback.
std::expected<std::int64_t, std::string> integer_member(const json::object& object,
                                                        std::string_view name,
                                                        std::int64_t fallback) {
  const auto* value = object.if_contains(name);
  if (value == nullptr) {
    return fallback;
  }
  // The parser stores integers beyond the int64 range as uint64, so both kinds count as integers
  // here. A number written 8.0 is a double and is refused, although its value is whole.
  if (!value->is_int64() && !value->is_uint64()) {
    return std::unexpected("\"" + std::string(name) + "\" must be an integer");
  }
  return value->to_number<std::int64_t>();
}

std::expected<std::string, std::string> string_member(const json::object& object,
                                                      std::string_view name, std::string fallback) {
  // A member set to null counts as present, so "drop": null is an error and does not mean the
  // default.
  const auto* value = object.if_contains(name);
  if (value == nullptr) {
    return fallback;
  }
  if (!value->is_string()) {
    return std::unexpected("\"" + std::string(name) + "\" must be a string");
  }
  return std::string(value->get_string());
}

// The first member found in the order text, image, inline_without_data, json decides the kind; the
// later ones are not looked at. {"text":"a","image":"png"} is thus a text part.
std::expected<AnswerPart, std::string> part_from_json(const json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) {
    return std::unexpected(std::string("a part must be an object"));
  }
  AnswerPart part;
  // The marks are read before the kind because each branch below returns as soon as its part is
  // complete.
  if (const auto* thought = object->if_contains("thought")) {
    if (!thought->is_bool()) {
      return std::unexpected(std::string("\"thought\" must be true or false"));
    }
    part.thought = thought->get_bool();
  }
  if (const auto* signature = object->if_contains("signature")) {
    if (!signature->is_string()) {
      return std::unexpected(std::string("\"signature\" must be a string"));
    }
    part.signature = std::string(signature->get_string());
  }
  if (const auto* text = object->if_contains("text")) {
    if (!text->is_string()) {
      return std::unexpected(std::string("\"text\" must be a string"));
    }
    part.kind = AnswerPart::Kind::text;
    part.text = text->get_string();
    return part;
  }
  if (const auto* image = object->if_contains("image")) {
    if (!image->is_string()) {
      return std::unexpected(std::string("\"image\" must be a string"));
    }
    const std::string_view format = image->get_string();
    // This name stands for a kind of its own and not for an encoder format, so it must be caught
    // before the list is searched. Width and height are not read for it.
    if (format == "invalid_base64") {
      part.kind = AnswerPart::Kind::invalid_base64;
      return part;
    }
    // These are the names make_answer_image knows. Checking them here reports a wrong name when
    // the behaviour is read, not later when the answer is built.
    static constexpr std::string_view kFormats[] = {
        "jpeg", "gray_jpeg", "cmyk_jpeg", "webp", "rgba_webp", "lossless_webp", "png"};
    if (std::ranges::find(kFormats, format) == std::end(kFormats)) {
      return std::unexpected("unknown image format \"" + std::string(format) + "\"");
    }
    part.kind = AnswerPart::Kind::image;
    part.image_format = format;
    auto width = integer_member(*object, "width", 8);
    auto height = integer_member(*object, "height", 8);
    if (!width || !height) {
      return std::unexpected(!width ? width.error() : height.error());
    }
    // Compared while still 64 bits wide, so the casts below cannot cut anything off: 4294967304
    // would otherwise turn into 8 in a 32-bit int.
    if (*width < 1 || *height < 1 || *width > 4096 || *height > 4096) {
      return std::unexpected(std::string("image sizes are 1 to 4096"));
    }
    part.width = static_cast<int>(*width);
    part.height = static_cast<int>(*height);
    return part;
  }
  // Only the presence of the member counts; its value is not read, so even false selects this
  // kind.
  if (object->contains("inline_without_data")) {
    part.kind = AnswerPart::Kind::inline_without_data;
    return part;
  }
  if (const auto* verbatim = object->if_contains("json")) {
    part.kind = AnswerPart::Kind::json;
    // Copied without any check, so that a test can send a part of any form.
    part.json = *verbatim;
    return part;
  }
  return std::unexpected(std::string("a part needs text, image, inline_without_data or json"));
}

// The match is exact and case-sensitive. A new Shape needs its name here and a case in
// make_answer_body.
std::expected<Shape, std::string> shape_from_text(std::string_view text) {
  if (text == "candidates")
    return Shape::candidates;
  if (text == "not_json")
    return Shape::not_json;
  if (text == "candidates_empty")
    return Shape::candidates_empty;
  if (text == "parts_missing")
    return Shape::parts_missing;
  if (text == "parts_empty")
    return Shape::parts_empty;
  if (text == "parts_not_array")
    return Shape::parts_not_array;
  if (text == "no_content")
    return Shape::no_content;
  return std::unexpected("unknown shape \"" + std::string(text) + "\"");
}

std::expected<Drop, std::string> drop_from_text(std::string_view text) {
  if (text == "none")
    return Drop::none;
  if (text == "before_status")
    return Drop::before_status;
  if (text == "mid_body")
    return Drop::mid_body;
  return std::unexpected("unknown drop \"" + std::string(text) + "\"");
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace, or no text at all, gives an empty view; the length below would
  // be wrong without this exit.
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Returns at least one piece, so callers may read element 0 unchecked: "" gives one empty piece
// and "a||b" gives "a", "" and "b". The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    // Without a further separator `at` is npos, and substr then takes the whole rest as the last
    // piece.
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(at + 1);
  }
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "8px" stops at the "p" and is refused, as are empty text,
  // a leading space or plus sign, and values outside int64.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// "text:a", "image:webp", "image:webp:16x8", "bad_base64", "inline_without_data"; any of
// them after "thought:" is marked as a thought.
std::expected<json::value, std::string> part_from_directive(std::string_view token) {
  if (token.starts_with("thought:")) {
    // Skips the 8 characters of "thought:" and parses the rest as a part of its own, so
    // "thought:text:a" becomes {"text":"a"} and then gains its mark. as_object is valid because
    // each successful branch returns an object.
    auto part = part_from_directive(token.substr(8));
    if (part) {
      part->as_object()["thought"] = true;
    }
    return part;
  }
  if (token.starts_with("text:")) {
    return json::object{{"text", token.substr(5)}};
  }
  if (token == "bad_base64") {
    return json::object{{"image", "invalid_base64"}};
  }
  if (token == "inline_without_data") {
    return json::object{{"inline_without_data", true}};
  }
  if (token.starts_with("image:")) {
    // "image:webp:16x8" gives the fields "webp" and "16x8", the latter giving 16 and 8. Without a
    // size field no width or height is set, and part_from_json falls back to 8. The format name is
    // checked there as well.
    const auto fields = split(token.substr(6), ':');
    json::object part{{"image", fields[0]}};
    if (fields.size() > 1) {
      const auto size = split(fields[1], 'x');
      // Both halves are needed: "16" has one piece and "1x2x3" has three, and both end in the
      // error below.
      const auto width = size.size() == 2 ? parse_integer(size[0]) : std::nullopt;
      const auto height = size.size() == 2 ? parse_integer(size[1]) : std::nullopt;
      if (!width || !height) {
        return std::unexpected("bad image size \"" + std::string(fields[1]) + "\"");
      }
      part["width"] = *width;
      part["height"] = *height;
    }
    return part;
  }
  return std::unexpected("unknown part \"" + std::string(token) + "\"");
}

}  // namespace

std::expected<Behaviour, std::string> behaviour_from_json(const json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) {
    return std::unexpected(std::string("a behaviour must be a JSON object"));
  }
  // Each member read further down must also be listed here. The list turns a misspelled name into
  // an error, where it would otherwise silently leave a default in place.
  static constexpr std::string_view kKnown[] = {
      "status",         "interim",      "delay_ms",      "drop",
      "stall_ms",       "close",        "raw",           "shape",
      "content_type",   "parts",        "error_message", "finish_reason",
      "finish_message", "block_reason", "block_message", "gzip"};
  for (const auto& member : *object) {
    if (std::ranges::find(kKnown, std::string_view(member.key())) == std::end(kKnown)) {
      return std::unexpected("unknown member \"" + std::string(member.key()) + "\"");
    }
  }
  Behaviour behaviour;
  auto status = integer_member(*object, "status", 200);
  auto delay = integer_member(*object, "delay_ms", 0);
  auto stall = integer_member(*object, "stall_ms", 0);
  auto drop = string_member(*object, "drop", "none");
  auto shape = string_member(*object, "shape", "candidates");
  auto content_type = string_member(*object, "content_type", "application/json");
  // The six members are read first and tested together; when several are wrong, the first in this
  // order is the one reported.
  for (const auto* error :
       {status ? nullptr : &status.error(), delay ? nullptr : &delay.error(),
        stall ? nullptr : &stall.error(), drop ? nullptr : &drop.error(),
        shape ? nullptr : &shape.error(), content_type ? nullptr : &content_type.error()}) {
    if (error != nullptr) {
      return std::unexpected(*error);
    }
  }
  // Keeps the status at three digits, as an HTTP status line requires.
  if (*status < 100 || *status > 999) {
    return std::unexpected(std::string("\"status\" must be 100 to 999"));
  }
  behaviour.status = static_cast<int>(*status);
  behaviour.delay_ms = *delay;
  behaviour.stall_ms = *stall;
  behaviour.content_type = *content_type;
  auto parsed_drop = drop_from_text(*drop);
  auto parsed_shape = shape_from_text(*shape);
  if (!parsed_drop) {
    return std::unexpected(parsed_drop.error());
  }
  if (!parsed_shape) {
    return std::unexpected(parsed_shape.error());
  }
  behaviour.drop = *parsed_drop;
  behaviour.shape = *parsed_shape;
  for (const auto& [flag, target] :
       {std::pair<std::string_view, bool*>{"interim", &behaviour.interim},
        {"close", &behaviour.close},
        {"gzip", &behaviour.gzip}}) {
    // A missing flag is false; a present one must be a real boolean, so 1 or "true" is refused.
    const auto* value = object->if_contains(flag);
    if (value != nullptr && !value->is_bool()) {
      return std::unexpected("\"" + std::string(flag) + "\" must be true or false");
    }
    *target = value != nullptr && value->get_bool();
  }
  for (const auto& [name, target] : {std::pair<std::string_view, std::optional<std::string>*>{
                                         "error_message", &behaviour.error_message},
                                     {"finish_message", &behaviour.finish_message},
                                     {"block_reason", &behaviour.block_reason},
                                     {"block_message", &behaviour.block_message}}) {
    // A missing member leaves the optional empty, which differs from an empty string:
    // "block_reason": "" still counts as set and makes make_answer_body build a blocked prompt.
    if (const auto* value = object->if_contains(name)) {
      if (!value->is_string()) {
        return std::unexpected("\"" + std::string(name) + "\" must be a string");
      }
      *target = std::string(value->get_string());
    }
  }
  auto finish_reason = string_member(*object, "finish_reason", "STOP");
  if (!finish_reason) {
    return std::unexpected(finish_reason.error());
  }
  behaviour.finish_reason = *finish_reason;
  if (const auto* raw = object->if_contains("raw")) {
    if (!raw->is_string()) {
      return std::unexpected(std::string("\"raw\" must be a string"));
    }
    behaviour.raw = std::string(raw->get_string());
  }
  // A missing list and an empty one come to the same: `parts` stays empty, and make_answer_body
  // puts in its default image.
  if (const auto* parts = object->if_contains("parts")) {
    if (!parts->is_array()) {
      return std::unexpected(std::string("\"parts\" must be an array"));
    }
    for (const json::value& element : parts->get_array()) {
      auto part = part_from_json(element);
      if (!part) {
        return std::unexpected(part.error());
      }
      behaviour.parts.push_back(std::move(*part));
    }
  }
  return behaviour;
}

// "status=500; parts=text:a|image:webp:16x8" becomes
// {"status":500,"parts":[{"text":"a"},{"image":"webp","width":16,"height":8}]}, which then passes
// the same checks as JSON from the control endpoint.
std::expected<Behaviour, std::string> behaviour_from_directive(std::string_view directive) {
  json::object object;
  // The text is cut at each ";" before anything else is looked at, so no value can contain one; in
  // the same way "|" cannot occur inside a text part.
  for (std::string_view setting : split(directive, ';')) {
    setting = trim(setting);
    // Lets a directive end in ";" or contain ";;".
    if (setting.empty()) {
      continue;
    }
    // Only the first "=" separates, so "finish_message=a=b" has the value "a=b". Without one,
    // substr takes the whole setting as the name and the value is empty.
    const auto equals = setting.find('=');
    const std::string_view name = trim(setting.substr(0, equals));
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : trim(setting.substr(equals + 1));
    if (name == "interim" || name == "close" || name == "gzip") {
      // The bare name switches the flag on: "gzip" and "gzip=true" give true, any other value
      // gives false.
      object[name] = value.empty() || value == "true";
    } else if (name == "status" || name == "delay_ms" || name == "stall_ms") {
      const auto number = parse_integer(value);
      if (!number) {
        return std::unexpected("\"" + std::string(name) + "\" needs a number");
      }
      object[name] = *number;
    } else if (name == "parts") {
      json::array parts;
      // An empty value still yields one empty token, so "parts=" is an error and not an empty
      // list.
      for (std::string_view token : split(value, '|')) {
        auto part = part_from_directive(trim(token));
        if (!part) {
          return std::unexpected(part.error());
        }
        parts.push_back(std::move(*part));
      }
      object[name] = std::move(parts);
    } else {
      // Unknown names go in as strings too and are refused by behaviour_from_json. A repeated name
      // overwrites the earlier value, so the last one counts.
      object[name] = value;
    }
  }
  return behaviour_from_json(object);
}

std::optional<std::string_view> find_directive(std::string_view text) {
  static constexpr std::string_view kOpen = "[[fake:";
  const auto open = text.find(kOpen);
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  const auto start = open + kOpen.size();
  // The search starts behind the prefix and stops at the first "]]", so a directive cannot contain
  // that pair. An unclosed directive counts as none. The result is a view into `text`, which must
  // outlive it.
  const auto close = text.find("]]", start);
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  return text.substr(start, close - start);
}

}  // namespace fake_service
