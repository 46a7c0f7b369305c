#pragma once

#include <webp/decode.h>
#include <webp/encode.h>

#include <string_view>

namespace corvid {

// Descriptions of libwebp's status codes, which come without texts of their own.
std::string_view describe_webp_status(VP8StatusCode status);
std::string_view describe_webp_encoding_error(WebPEncodingError error);

}  // namespace corvid
