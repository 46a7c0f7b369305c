/*
 * Merges the two setting layers field by field, then passes the chosen address through the URL
 * rule, so the result holds a request URL whichever layer supplied it.
 */
#include "config/runtime_config.hpp"

namespace corvid {

namespace {
constexpr std::string_view kModelPathMarker = "/v1beta/models/";
constexpr std::string_view kGenerationPath =
    "/v1beta/models/gemini-3-pro-image-preview:generateContent";
}  // namespace

std::string normalize_api_url(std::string_view address) {
  while (address.ends_with('/'))
    address.remove_suffix(1);
  std::string endpoint(address);
  if (address.find(kModelPathMarker) == std::string_view::npos)
    endpoint += kGenerationPath;
  return endpoint;
}

RuntimeConfig resolve_config(const PartialConfig& command_line, const PartialConfig& file) {
  RuntimeConfig config;
  // Only absence falls through: 3004 given on the command line beats 8081 in the file, although it
  // equals the default.
  config.port = command_line.port.or_else([&] { return file.port; }).value_or(kDefaultPort);
  config.max_concurrent = command_line.max_concurrent.or_else([&] { return file.max_concurrent; })
                              .value_or(kDefaultMaxConcurrent);
  config.api_key = command_line.api_key.or_else([&] { return file.api_key; })
                       .value_or(std::string(kDefaultApiKey));
  config.api_url = normalize_api_url(command_line.api_url.or_else([&] { return file.api_url; })
                                         .value_or(std::string(kDefaultServiceAddress)));
  // access_password_unreadable is not carried over, so it must be checked on the file layer.
  config.access_password = file.access_password.value_or(std::string());
  return config;
}

}  // namespace corvid
