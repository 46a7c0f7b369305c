#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvid {

inline constexpr std::uint16_t kDefaultPort = 3004;
inline constexpr std::uint64_t kDefaultMaxConcurrent = 3;
inline constexpr std::string_view kDefaultApiKey = "kelp";
inline constexpr std::string_view kConfigFileName = "配置.env";

struct RuntimeConfig {
  std::string api_key;
  std::string api_url;  // always normalised
  std::uint16_t port = kDefaultPort;
  std::uint64_t max_concurrent = kDefaultMaxConcurrent;
};

// What one layer (the file or the command line) says; absent values defer to the next layer.
struct PartialConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> api_url;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> max_concurrent;
};

// The full generation endpoint for a configured address.
std::string normalize_api_url(std::string_view address);

// Rewrites the configuration file atomically with mode 0600; failures are ignored.
void write_config_file(const RuntimeConfig& config,
                       const std::filesystem::path& file = std::filesystem::path(kConfigFileName));

}  // namespace corvid
