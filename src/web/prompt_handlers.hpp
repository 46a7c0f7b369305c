#pragma once

#include "core/ulid.hpp"
#include "engine/app_state.hpp"
#include "protocol/client_message.hpp"

namespace corvid {

// The saved-prompt library. Each handler publishes its message while it still holds the
// database lock, so the prompt messages go out in the order of the database changes.
// Database errors are never reported to pages.
void save_prompt(AppState& state, UlidGenerator& ids, const SavePrompt& request);
void delete_prompt(AppState& state, const DeletePrompt& request);
void get_prompts(AppState& state);

}  // namespace corvid
