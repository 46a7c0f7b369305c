/*
 * Decodes percent-escaped path segments and form fields. Both public functions go through
 * percent_decode and differ in the plus sign, which stays as it is in a segment and means a space
 * in a form. They check for UTF-8 after decoding, because plain ASCII escapes can spell invalid
 * bytes.
 */
#include "web/url_text.hpp"

#include "core/text_rules.hpp"

namespace corvid {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

enum class Plus { kept, space };

std::string percent_decode(std::string_view text, Plus plus) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, "A". An incomplete or wrong escape, as in "100%" or "%zz", is
    // kept as written.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      // Skips the two digits, so text is decoded once: "%2541" becomes "%41", not "A".
      i += 2;
    } else if (text[i] == '+' && plus == Plus::space) {
      decoded.push_back(' ');
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

}  // namespace

std::optional<std::string> percent_decode_segment(std::string_view segment) {
  std::string decoded = percent_decode(segment, Plus::kept);
  if (!is_valid_utf8(decoded))
    return std::nullopt;
  return decoded;
}

std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  while (!body.empty()) {
    // Pairs are split before they are decoded, so a "%26" inside a value does not end it.
    const auto end = body.find('&');
    const std::string_view pair = body.substr(0, end);
    const auto equals = pair.find('=');
    if (percent_decode(pair.substr(0, equals), Plus::space) == name) {
      std::string value = equals == std::string_view::npos
                              ? std::string()
                              : percent_decode(pair.substr(equals + 1), Plus::space);
      // The first field of this name decides, even when its value is invalid. A name without "="
      // gives an empty string, an absent one nullopt.
      if (!is_valid_utf8(value))
        return std::nullopt;
      return value;
    }
    if (end == std::string_view::npos)
      break;
    body.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace corvid
