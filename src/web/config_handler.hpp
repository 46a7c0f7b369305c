#pragma once

#include "engine/app_state.hpp"
#include "protocol/client_message.hpp"

namespace corvid {

inline constexpr std::uint64_t kMinConcurrent = 1;
inline constexpr std::uint64_t kMaxConcurrent = 20;

// The config message as pages see it: the key masked.
ConfigMessage live_config(AppState& state);

// Applies the given settings (empty texts change nothing, the limit is clamped to 1..20),
// publishes the resulting config and rewrites the configuration file from the live values.
// When the file cannot be written the change stays in force all the same; standard error
// says why, and `sender` (the page that asked; null: nobody) alone receives config_not_saved
// right after the config.
// An address with another host or port than the live one is applied only when the same
// request gives a non-empty key; without one the live address is kept, so the kept key is
// never sent to a host it was not given for.
void update_config(AppState& state, const UpdateConfig& request,
                   const BroadcastSubscriber* sender = nullptr);

}  // namespace corvid
