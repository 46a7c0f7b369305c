#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvid {

// Percent-decodes one path segment. A "%" that is not followed by two hex digits stays as it
// is. nullopt when the decoded bytes are not valid UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

}  // namespace corvid
