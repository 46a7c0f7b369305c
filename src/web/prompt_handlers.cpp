#include "web/prompt_handlers.hpp"

namespace corvid {

// Each message is placed while the database lock is held, so prompt messages are in the
// order of the database changes; it is serialised and sent after the lock is released.

void save_prompt(AppState& state, UlidGenerator& ids, const SavePrompt& request) {
  SavedPrompt saved{ids.next(), request.prompt, 0};
  {
    auto store = state.store.lock();
    auto replaced = store->replace_saved_prompt(saved.id, saved.prompt);
    if (!replaced) {
      // No prompt_saved: the page would say "已收藏" for a prompt that is not kept.
      report_write_failure("收藏提示词 " + saved.id, replaced.error());
      return;
    }
    saved.created_at = store->saved_prompt_created_at(saved.id).value_or(0);
    // The library never holds a text twice: the older entries go, the new one comes first.
    for (std::string& old_id : *replaced)
      state.broadcaster.place(PromptDeleted{std::move(old_id)});
    state.broadcaster.place(PromptSaved{std::move(saved)});
  }
  state.broadcaster.drain();
}

void delete_prompt(AppState& state, const DeletePrompt& request) {
  {
    auto store = state.store.lock();
    auto deleted = store->delete_saved_prompt(request.prompt_id);
    if (!deleted)
      report_write_failure("删除提示词 " + request.prompt_id, deleted.error());
    state.broadcaster.place(PromptDeleted{request.prompt_id});
  }
  state.broadcaster.drain();
}

void get_prompts(AppState& state) {
  {
    auto store = state.store.lock();
    auto prompts = store->list_saved_prompts();
    if (!prompts)
      return;
    state.broadcaster.place(PromptList{std::move(*prompts)});
  }
  state.broadcaster.drain();
}

}  // namespace corvid
