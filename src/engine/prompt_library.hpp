#pragma once

#include <string>

#include "core/guarded.hpp"
#include "core/ulid.hpp"
#include "engine/broadcaster.hpp"
#include "store/task_store.hpp"

namespace corvid {

// The library of saved prompts: every change of it and every list of it, each published to
// all pages.
//
// Each call places its message while it still holds the database lock, so the prompt
// messages go out in the order of the database changes; they are serialised and sent after
// the lock is released. A failed write is reported on standard error ("数据库写入失败: ...").
class PromptLibrary {
 public:
  PromptLibrary(Guarded<TaskStore>& store, Broadcaster& broadcaster);
  PromptLibrary(const PromptLibrary&) = delete;
  PromptLibrary& operator=(const PromptLibrary&) = delete;

  // Saves `prompt` under a fresh id and publishes prompt_saved. The library never holds a
  // text twice: a text already in it loses its older entries first, each announced with
  // prompt_deleted. A prompt whose row cannot be inserted is not announced (no prompt_saved):
  // a page would say "已收藏" for a prompt that is not kept.
  void save(std::string prompt);
  // Deletes the entry and publishes prompt_deleted, also when the delete failed.
  void remove(const std::string& prompt_id);
  // Publishes prompt_list; nothing when the library cannot be read.
  void publish_list();

 private:
  Guarded<TaskStore>& store_;
  Broadcaster& broadcaster_;
  UlidGenerator ids_;
};

}  // namespace corvid
