#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvid {

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: only alphabet characters and canonical trailing padding; no white space.
// The error names the fault and its position.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace corvid
