#include "web/prompt_handlers.hpp"

namespace corvid {

void save_prompt(AppState& state, UlidGenerator& ids, const SavePrompt& request) {
  SavedPrompt saved{ids.next(), request.prompt, 0};
  auto store = state.store.lock();
  (void)store->insert_saved_prompt(saved.id, saved.prompt);
  saved.created_at = store->saved_prompt_created_at(saved.id).value_or(0);
  state.publish(PromptSaved{std::move(saved)});
}

void delete_prompt(AppState& state, const DeletePrompt& request) {
  auto store = state.store.lock();
  (void)store->delete_saved_prompt(request.prompt_id);
  state.publish(PromptDeleted{request.prompt_id});
}

void get_prompts(AppState& state) {
  auto store = state.store.lock();
  auto prompts = store->list_saved_prompts();
  if (!prompts)
    return;
  state.publish(PromptList{std::move(*prompts)});
}

}  // namespace corvid
