#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

#include "engine/app_state.hpp"

namespace corvid {

// The tasks whose stored image could not be made into a thumbnail. A stored image never
// changes, so neither does the outcome: asked again, the thumbnail route answers 404 at once
// instead of reading and decoding the image once more. An id is forgotten when its task is
// deleted, and one whose task is already gone is never taken in.
class FailedThumbnails {
 public:
  bool contains(const std::string& id) const;
  // Takes the registry lock inside its own (never the other way round), so a delete that ran
  // while the thumbnail was being made leaves nothing behind.
  void insert_if_task_exists(AppState& state, const std::string& id);
  void erase(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> ids_;
};

}  // namespace corvid
