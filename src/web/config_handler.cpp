#include "web/config_handler.hpp"

#include <algorithm>

namespace corvid {

ConfigMessage live_config(AppState& state) {
  ConfigMessage message;
  message.api_key = mask_api_key(*state.api_key.lock());
  message.api_url = *state.api_url.lock();
  message.max_concurrent = state.max_concurrent.load();
  return message;
}

void update_config(AppState& state, const UpdateConfig& request) {
  if (request.api_key && !request.api_key->empty())
    *state.api_key.lock() = *request.api_key;
  if (request.api_url && !request.api_url->empty()) {
    std::string normalized = normalize_api_url(*request.api_url);
    *state.api_url.lock() = std::move(normalized);
  }
  if (request.max_concurrent) {
    state.max_concurrent.store(std::clamp(*request.max_concurrent, kMinConcurrent, kMaxConcurrent));
    // A raised limit is used at once, not only when the next run ends.
    state.scheduler_wakeup.give();
  }
  // Both locks are held to the end, so updates from two pages publish and write one after
  // the other, each with the values it saw.
  auto key = state.api_key.lock();
  auto url = state.api_url.lock();
  RuntimeConfig live{*key, *url, state.port, state.max_concurrent.load()};
  // The file is written first, so a page that sees the new config knows it is saved.
  write_config_file(live);
  state.publish(ConfigMessage{mask_api_key(live.api_key), live.api_url, live.max_concurrent});
}

}  // namespace corvid
