/*
 * Appends the generation path unless the address already names a model path.
 */
#include "config/runtime_config.hpp"

namespace corvid {

namespace {
constexpr std::string_view kModelPathMarker = "/v1beta/models/";
constexpr std::string_view kGenerationPath =
    "/v1beta/models/gemini-3-pro-image-preview:generateContent";
}  // namespace

std::string normalize_api_url(std::string_view address) {
  // The appended path starts with a slash, so "host//" must shrink to "host" or the join would
  // double it.
  while (address.ends_with('/'))
    address.remove_suffix(1);
  std::string endpoint(address);
  if (address.find(kModelPathMarker) == std::string_view::npos)
    endpoint += kGenerationPath;
  return endpoint;
}

}  // namespace corvid
