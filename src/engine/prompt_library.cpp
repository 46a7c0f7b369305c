/*
 * Changes or reads the stored prompts under the database lock, places the resulting messages
 * before releasing it, and drains the broadcaster afterwards. Sending therefore never holds up
 * other database users.
 */
#include "engine/prompt_library.hpp"

#include "engine/task_registry.hpp"

namespace corvid {

PromptLibrary::PromptLibrary(Guarded<TaskStore>& store, Broadcaster& broadcaster)
    : store_(store), broadcaster_(broadcaster) {}

void PromptLibrary::save(std::string prompt) {
  SavedPrompt saved{ids_.next(), std::move(prompt), 0};
  {
    auto store = store_.lock();
    auto replaced = store->replace_saved_prompt(saved.id, saved.prompt);
    // Returning here skips the deletions too, so the pages keep the entries they show.
    if (!replaced) {
      report_write_failure("收藏提示词 " + saved.id, replaced.error());
      return;
    }
    // The database sets the time, so it is read back; 0 stands for a time that could not be read.
    saved.created_at = store->saved_prompt_created_at(saved.id).value_or(0);
    // The older entries go, the new one comes first.
    for (std::string& old_id : *replaced)
      broadcaster_.place(PromptDeleted{std::move(old_id)});
    broadcaster_.place(PromptSaved{std::move(saved)});
  }
  broadcaster_.drain();
}

void PromptLibrary::remove(const std::string& prompt_id) {
  {
    auto store = store_.lock();
    auto deleted = store->delete_saved_prompt(prompt_id);
    if (!deleted)
      report_write_failure("删除提示词 " + prompt_id, deleted.error());
    broadcaster_.place(PromptDeleted{prompt_id});
  }
  broadcaster_.drain();
}

void PromptLibrary::publish_list() {
  {
    // Reading under the same lock keeps a concurrent change from being announced ahead of an older
    // list.
    auto store = store_.lock();
    auto prompts = store->list_saved_prompts();
    if (!prompts)
      return;
    broadcaster_.place(PromptList{std::move(*prompts)});
  }
  broadcaster_.drain();
}

}  // namespace corvid
