#pragma once

#include "core/ulid.hpp"
#include "engine/app_state.hpp"
#include "protocol/client_message.hpp"

namespace corvid {

// The saved-prompt library. Each handler places its message while it still holds the
// database lock, so the prompt messages go out in the order of the database changes.
// A failed write is reported on standard error ("数据库写入失败: ..."); a prompt whose row
// could not be inserted is not announced (no prompt_saved), a failed delete still publishes
// prompt_deleted, and a list that cannot be read publishes nothing. Saving a text that is
// already in the library replaces its entries: prompt_deleted for each, then prompt_saved.
void save_prompt(AppState& state, UlidGenerator& ids, const SavePrompt& request);
void delete_prompt(AppState& state, const DeletePrompt& request);
void get_prompts(AppState& state);

}  // namespace corvid
