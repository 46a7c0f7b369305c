// Arbitrary bytes as a returned image: malformed, truncated and oversized JPEG, WebP and
// other formats must fail cleanly, within the pixel limit, without hanging.
#include <cstddef>
#include <cstdint>
#include <string>

#include "genapi/base64.hpp"
#include "genapi/image_conversion.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string encoded = corvid::base64_encode({data, size});
  (void)corvid::convert_to_webp(encoded);
  return 0;
}
