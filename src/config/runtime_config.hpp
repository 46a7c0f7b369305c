// config: the settings the process runs with and where they come from.
//
// It owns RuntimeConfig, reading and writing 配置.env (config_file, config_writer), the
// command line (command_line) and the rule that turns a service address into the request URL
// (api_url). Everything here is a pure function of its inputs or a file of its own; the live
// values of a running server are the engine's (AppState).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// The settings file values of `file` (配置.env in the working directory by default). A
// missing or unreadable file gives no values; bad lines are passed over, a line that is not
// UTF-8 among them (an ACCESS_PASSWORD line that is not sets access_password_unreadable).
PartialConfig read_config_file(
    const std::filesystem::path& file = std::filesystem::path(kConfigFileName));

// The line rules of the settings file applied to its text, after a leading UTF-8 byte-order
// mark; each line that is not valid UTF-8 is passed over alone.
PartialConfig parse_config_text(std::string_view text);

// Command line over `file` over the built-in defaults; the address comes out normalised. The
// access password comes from `file` alone.
RuntimeConfig resolve_config(const PartialConfig& command_line, const PartialConfig& file);

// Rewrites the configuration file atomically (a temporary file in the same directory,
// renamed over it) with mode 0600, since it holds the key. PORT and MAX_CONCURRENT lines are
// written only when they differ from the defaults, and an ACCESS_PASSWORD line, last, only
// when a password is set. On failure the file is as it was, no temporary file is left, and
// the result is the system's description of the step that failed.
[[nodiscard]] std::expected<void, std::string> write_config_file(
    const RuntimeConfig& config,
    const std::filesystem::path& file = std::filesystem::path(kConfigFileName));

// Removes the temporary files that write_config_file leaves beside `file` when the process is
// killed during a rewrite ("." + the file's name + "." + six letters or digits, as mkstemp
// makes them); they may hold the key. Only plain files of this user with exactly that name
// go; anything else, and any file that cannot be removed, stays. Returns how many went.
std::size_t remove_leftover_config_temporaries(
    const std::filesystem::path& file = std::filesystem::path(kConfigFileName));

}  // namespace corvid
