// config: the settings the process runs with and where they come from.
//
// It owns RuntimeConfig, how the layers of settings resolve into it and the rule that turns a
// service address into the request URL (this header); reading 配置.env (config_file.hpp) and
// rewriting it (config_writer.hpp); and the command line (command_line.hpp). Everything here
// is a pure function of its inputs or a file of its own; the live values of a running server
// are the engine's (AppState).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvid {

inline constexpr std::uint16_t kDefaultPort = 3004;
inline constexpr std::uint64_t kDefaultMaxConcurrent = 3;
inline constexpr std::string_view kDefaultApiKey = "kelp";
// Used when neither -url nor API_URL is given; normalised like any configured address.
inline constexpr std::string_view kDefaultServiceAddress = "http://127.0.0.1:8080";
inline constexpr std::string_view kConfigFileName = "配置.env";

struct RuntimeConfig {
  std::string api_key;
  std::string api_url;  // always normalised
  std::uint16_t port = kDefaultPort;
  std::uint64_t max_concurrent = kDefaultMaxConcurrent;
  // From the file only; empty: no password, every page and peer is served as it asks.
  std::string access_password{};

  bool operator==(const RuntimeConfig&) const = default;
};

// What one layer (the file or the command line) says; absent values defer to the next layer.
struct PartialConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> api_url;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> max_concurrent;
  std::optional<std::string> access_password{};  // the command line never sets it
  // The file has an ACCESS_PASSWORD line that is not UTF-8: the server must not start.
  bool access_password_unreadable = false;

  bool operator==(const PartialConfig&) const = default;
};

// The full generation endpoint for a configured address: trailing "/" removed, and the
// model path appended unless the address already names one ("/v1beta/models/").
std::string normalize_api_url(std::string_view address);

// Command line over `file` over the built-in defaults; the address comes out normalised. The
// access password comes from `file` alone.
RuntimeConfig resolve_config(const PartialConfig& command_line, const PartialConfig& file);

}  // namespace corvid
