/*
 * Keeps a mutex-guarded set of task ids.
 */
#include "web/failed_thumbnails.hpp"

namespace corvid {

bool FailedThumbnails::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(id);
}

void FailedThumbnails::insert_if_task_exists(AppState& state, const std::string& id) {
  std::lock_guard lock(mutex_);
  // An erase arriving between this check and the insert waits for the mutex, then removes the id.
  if (state.registry.contains(id))
    ids_.insert(id);
}

void FailedThumbnails::erase(const std::string& id) {
  std::lock_guard lock(mutex_);
  ids_.erase(id);
}

}  // namespace corvid
