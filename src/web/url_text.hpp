#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvid {

// Percent-decodes one path segment. A "%" that is not followed by two hex digits stays as it
// is. nullopt when the decoded bytes are not valid UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

// The value of the first field called `name` in an application/x-www-form-urlencoded body
// ("a=1&b=2"): names and values are decoded ("+" is a space, %XX a byte, a "%" without two hex
// digits stays). nullopt when there is no such field or its value is not valid UTF-8.
std::optional<std::string> form_field(std::string_view body, std::string_view name);

}  // namespace corvid
