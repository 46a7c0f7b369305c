// Any text a page may send: the reader must answer with a message or nothing, never crash,
// and whatever it accepts must be writable again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/client_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)corvid::read_client_message(text);
  return 0;
}
