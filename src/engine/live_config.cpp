#include "engine/live_config.hpp"

#include <algorithm>
#include <vector>

#include "config/config_writer.hpp"
#include "core/console.hpp"
#include "genapi/service_address.hpp"

namespace corvid {

std::string mask_api_key(std::string_view key) {
  if (key.empty())
    return {};
  // Counted in characters, not bytes, so a key of multi-byte characters is not cut apart.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80)
      starts.push_back(i);
  }
  if (starts.size() <= 8)
    return "****";
  return "****" + std::string(key.substr(starts[starts.size() - 4]));
}

LiveConfig::LiveConfig(const RuntimeConfig& initial, Broadcaster& broadcaster,
                       WakeSignal& scheduler_wakeup, std::filesystem::path file)
    : broadcaster_(broadcaster),
      scheduler_wakeup_(scheduler_wakeup),
      file_(std::move(file)),
      service_(ServiceAccess{initial.api_key, initial.api_url}),
      max_concurrent_(initial.max_concurrent),
      port_(initial.port),
      access_password_(initial.access_password) {}

ConfigMessage LiveConfig::message_of(const ServiceAccess& service, std::uint64_t limit) const {
  return ConfigMessage{mask_api_key(service.api_key), service.api_url, limit,
                       !access_password_.empty(), service.api_key == kDefaultApiKey};
}

ConfigMessage LiveConfig::message() {
  return message_of(*service_.lock(), max_concurrent_.load());
}

ServiceAccess LiveConfig::service() {
  return *service_.lock();
}

void LiveConfig::set_limit(std::uint64_t limit) {
  max_concurrent_.store(limit);
  scheduler_wakeup_.give();
}

void LiveConfig::update(const UpdateConfig& request, const BroadcastSubscriber* sender) {
  {
    auto service = service_.lock();
    const bool key_given = request.api_key && !request.api_key->empty();
    if (request.api_url && !request.api_url->empty()) {
      std::string normalized = normalize_api_url(*request.api_url);
      // The key goes to whatever host the address names: a page that points the address at
      // its own server must not receive the key kept here. A new host or port is taken only
      // together with a key for it; a new path on the same host is taken as it is.
      if (key_given || same_service_authority(normalized, service->api_url))
        service->api_url = std::move(normalized);
    }
    if (key_given)
      service->api_key = *request.api_key;
    if (request.max_concurrent)
      set_limit(std::clamp(*request.max_concurrent, kMinConcurrent, kMaxConcurrent));
    const RuntimeConfig live{service->api_key, service->api_url, port_, max_concurrent_.load(),
                             access_password_};
    // The file is written first, so a page that sees the new config knows whether it is saved.
    const auto written = write_config_file(live, file_);
    if (!written)
      console::print_error_line("配置文件写入失败: ", written.error());
    // Placed in order under the lock; serialised and sent after it is released.
    broadcaster_.place(message_of(*service, live.max_concurrent));
    if (!written && sender != nullptr)
      broadcaster_.place_for(ConfigNotSaved{written.error()}, sender);
  }
  broadcaster_.drain();
}

}  // namespace corvid
