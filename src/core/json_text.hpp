#pragma once

#include <string>
#include <string_view>

namespace corvid {

// Appends `text` as a JSON string literal: quotation mark, reverse solidus and control
// characters escaped, everything else (UTF-8 included) copied as is. Long runs without
// anything to escape (Base64 images) are copied in one piece.
void append_json_string(std::string& out, std::string_view text);

}  // namespace corvid
