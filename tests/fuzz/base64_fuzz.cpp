// Base64 and data URLs: whatever decodes must encode back to the same text (the decoder is
// strict and canonical), the stored-image forms never crash, and the image endpoint's reading
// of a stored data URL agrees with the codec.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "image/image_conversion.hpp"
#include "web/task_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = corvid::base64_decode(text)) {
    if (corvid::base64_encode(*bytes) != text)
      std::abort();
  }
  const auto encoded = corvid::base64_encode({data, size});
  const auto decoded = corvid::base64_decode(encoded);
  if (!decoded || decoded->size() != size || !std::equal(decoded->begin(), decoded->end(), data)) {
    std::abort();
  }
  const std::string stored = corvid::image_data_url(text, std::unexpected(std::string("x")));
  // The image endpoint serves the stored fallback form exactly when the answer's text up to
  // its first comma is valid Base64, and then serves those bytes.
  const auto served = corvid::decode_stored_image(stored);
  const auto expected = corvid::base64_decode(text.substr(0, text.find(',')));
  if (served.has_value() != expected.has_value())
    std::abort();
  if (served && *served->bytes != *expected)
    std::abort();
  (void)corvid::decode_stored_image(text);
  return 0;
}
