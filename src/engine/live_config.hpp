#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/runtime_config.hpp"
#include "core/guarded.hpp"
#include "engine/broadcaster.hpp"
#include "engine/task_queue.hpp"
#include "protocol/client_message.hpp"

namespace corvid {

// The key as pages may see it: "" when empty, "****" up to 8 characters, otherwise
// "****" and the last 4 characters.
std::string mask_api_key(std::string_view key);

// The address and key of the generation service, always read and changed as one pair: a key
// is only ever sent to the address it was set with.
struct ServiceAccess {
  std::string api_key;
  std::string api_url;
};

// The settings of the running server that pages change: the service key and address and the
// limit of runs at once. Every change is applied, published as the config message and written
// to the configuration file here; the config message, with the key masked, is made in one
// place for both the greeting and the answer to a change.
//
// The key and the address share one lock, held to the end of an update (the file's rewrite
// and the message's place included), so updates from two pages apply, publish and write one
// after the other, each with the values it saw. The limit is an atomic read by the scheduler
// without a lock; a raised limit wakes the scheduler at once. Port and access password are
// fixed for the life of the process and kept only so that a rewrite of the file keeps them.
class LiveConfig {
 public:
  static constexpr std::uint64_t kMinConcurrent = 1;
  static constexpr std::uint64_t kMaxConcurrent = 20;

  // `initial` is taken as it is (its limit is not clamped); `file` is the one update()
  // rewrites. `scheduler_wakeup` is given whenever the limit changes.
  LiveConfig(const RuntimeConfig& initial, Broadcaster& broadcaster, WakeSignal& scheduler_wakeup,
             std::filesystem::path file = std::filesystem::path(kConfigFileName));
  LiveConfig(const LiveConfig&) = delete;
  LiveConfig& operator=(const LiveConfig&) = delete;

  // The config message as pages see it: the key masked.
  ConfigMessage message();
  ServiceAccess service();
  std::uint64_t limit() const { return max_concurrent_.load(); }
  // Empty: no password.
  const std::string& access_password() const { return access_password_; }

  // Takes `limit` as it is and wakes the scheduler, so a raised limit is used at once, not only
  // when the next run ends. Publishes nothing and writes no file.
  void set_limit(std::uint64_t limit);

  // Applies the given settings (empty texts change nothing, the limit is clamped to 1..20),
  // publishes the resulting config and rewrites the configuration file from the live values.
  // When the file cannot be written the change stays in force all the same; standard error
  // says why ("配置文件写入失败: ..."), and `sender` (the page that asked; null: nobody)
  // alone receives config_not_saved right after the config.
  // An address with another host or port than the live one is applied only when the same
  // request gives a non-empty key; without one the live address is kept, so the kept key is
  // never sent to a host it was not given for.
  void update(const UpdateConfig& request, const BroadcastSubscriber* sender = nullptr);

 private:
  // The one place the config message is made.
  ConfigMessage message_of(const ServiceAccess& service, std::uint64_t limit) const;

  Broadcaster& broadcaster_;
  WakeSignal& scheduler_wakeup_;
  const std::filesystem::path file_;
  Guarded<ServiceAccess> service_;
  std::atomic<std::uint64_t> max_concurrent_;
  const std::uint16_t port_;
  const std::string access_password_;
};

}  // namespace corvid
