#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace corvid {

// libwebp's lossless effort preset (0 fastest to 9 smallest) used for results: the fastest
// level whose files are within 1% of the smallest any level gives on real photographs; the
// measurements are in bench/conversion.md.
inline constexpr int lossless_webp_level = 3;

// Decodes the service's Base64 image (JPEG or WebP) and re-encodes it as lossless WebP;
// returns the Base64 of the WebP file or an error text ("Base64 解码失败: ...",
// "图片解码失败: ...", "WebP 编码失败: ..."). CPU-heavy: never call under a lock or on a
// network thread.
std::expected<std::string, std::string> convert_to_webp(std::string_view base64);

// The data URL to store: the WebP form after a conversion, otherwise the answer unchanged
// under the JPEG label.
std::string image_data_url(std::string_view answer_base64,
                           const std::expected<std::string, std::string>& converted);

}  // namespace corvid
