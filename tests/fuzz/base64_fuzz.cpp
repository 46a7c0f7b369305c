// Base64 and data URLs: whatever decodes must encode back to the same text (the decoder is
// strict and canonical), and the stored-image forms never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "genapi/base64.hpp"
#include "genapi/image_conversion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = corvid::base64_decode(text)) {
    if (corvid::base64_encode(*bytes) != text) std::abort();
  }
  const auto encoded = corvid::base64_encode({data, size});
  const auto decoded = corvid::base64_decode(encoded);
  if (!decoded || decoded->size() != size ||
      !std::equal(decoded->begin(), decoded->end(), data)) {
    std::abort();
  }
  (void)corvid::image_data_url(text, std::unexpected(std::string("x")));
  return 0;
}
