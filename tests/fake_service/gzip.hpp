#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace fake_service {

// `data` as one gzip member (RFC 1952): Beast's deflate, the CRC-32 and the length. The
// error is the compressor's description.
std::expected<std::string, std::string> gzip_compress(std::string_view data);

}  // namespace fake_service
