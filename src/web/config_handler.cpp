#include "web/config_handler.hpp"

#include <algorithm>

#include "core/console.hpp"
#include "genapi/service_address.hpp"

namespace corvid {

ConfigMessage live_config(AppState& state) {
  ConfigMessage message;
  {
    const auto key = state.api_key.lock();
    message.api_key = mask_api_key(*key);
    message.key_missing = *key == kDefaultApiKey;
  }
  message.api_url = *state.api_url.lock();
  message.max_concurrent = state.max_concurrent.load();
  message.login_required = !state.access_password.empty();
  return message;
}

void update_config(AppState& state, const UpdateConfig& request,
                   const BroadcastSubscriber* sender) {
  {
    // Both locks are held to the end of this block, so updates from two pages apply, publish
    // and write one after the other, each with the values it saw.
    auto key = state.api_key.lock();
    auto url = state.api_url.lock();
    const bool key_given = request.api_key && !request.api_key->empty();
    if (request.api_url && !request.api_url->empty()) {
      std::string normalized = normalize_api_url(*request.api_url);
      // The key goes to whatever host the address names: a page that points the address at
      // its own server must not receive the key kept here. A new host or port is taken only
      // together with a key for it; a new path on the same host is taken as it is.
      if (key_given || same_service_authority(normalized, *url))
        *url = std::move(normalized);
    }
    if (key_given)
      *key = *request.api_key;
    if (request.max_concurrent) {
      state.max_concurrent.store(
          std::clamp(*request.max_concurrent, kMinConcurrent, kMaxConcurrent));
      // A raised limit is used at once, not only when the next run ends.
      state.scheduler_wakeup.give();
    }
    RuntimeConfig live{*key, *url, state.port, state.max_concurrent.load(), state.access_password};
    // The file is written first, so a page that sees the new config knows whether it is saved.
    const auto written = write_config_file(live);
    if (!written)
      console::print_error_line("配置文件写入失败: ", written.error());
    // Placed in order under the locks; serialised and sent after they are released.
    state.broadcaster.place(ConfigMessage{mask_api_key(live.api_key), live.api_url,
                                          live.max_concurrent, !live.access_password.empty(),
                                          live.api_key == kDefaultApiKey});
    if (!written && sender != nullptr)
      state.broadcaster.place_for(ConfigNotSaved{written.error()}, sender);
  }
  state.broadcaster.drain();
}

}  // namespace corvid
