/*
 * Keeps entries in a recency list, with a hash index of iterators into it and a running byte
 * total, all guarded by one mutex. A hit moves its entry to the front; eviction takes from the
 * back.
 */
#include "web/image_cache.hpp"

namespace corvid {

std::optional<TaskImage> ImageCache::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(id);
  if (it == index_.end())
    return std::nullopt;
  // Relinks the node without invalidating iterators, so the index stays right.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->image;
}

void ImageCache::insert_if_task_exists(AppState& state, const std::string& id,
                                       const TaskImage& image) {
  const std::size_t size = image.bytes->size();
  if (size > budget_)
    return;
  std::lock_guard lock(mutex_);
  // Concurrent loads of one image may both arrive here; counting it twice would corrupt used_.
  if (index_.contains(id))
    return;
  if (!state.registry.contains(id))
    return;
  entries_.push_front(Entry{id, image});
  index_.emplace(id, entries_.begin());
  used_ += size;
  evict_to_budget();
}

void ImageCache::erase(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(id);
  if (it == index_.end())
    return;
  used_ -= it->second->image.bytes->size();
  entries_.erase(it->second);
  index_.erase(it);
}

void ImageCache::evict_to_budget() {
  while (used_ > budget_ && !entries_.empty()) {
    const Entry& last = entries_.back();
    used_ -= last.image.bytes->size();
    // Before pop_back, which destroys the id that `last` refers to.
    index_.erase(last.id);
    entries_.pop_back();
  }
}

}  // namespace corvid
