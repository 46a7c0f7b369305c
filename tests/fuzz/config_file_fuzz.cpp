// Any 配置.env content: reading never fails, and a value it yields survives a rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/runtime_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const corvid::PartialConfig file = corvid::parse_config_text(text);
  const corvid::RuntimeConfig config = corvid::resolve_config({}, file);
  // Normalising an endpoint again leaves it unchanged.
  if (corvid::normalize_api_url(config.api_url) != config.api_url)
    std::abort();
  return 0;
}
