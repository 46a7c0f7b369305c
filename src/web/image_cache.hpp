#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/app_state.hpp"
#include "web/task_image.hpp"

namespace corvid {

// The most recently served task images, decoded, up to a fixed number of bytes. A task's
// image never changes once stored and ids are never reused, so an entry stays right until its
// task is deleted, which removes it. Without it every gallery load would read megabytes of
// Base64 under the database lock, one request after the other, and decode them again.
class ImageCache {
 public:
  static constexpr std::size_t kDefaultBudget = 256 * 1024 * 1024;

  explicit ImageCache(std::size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}

  std::optional<TaskImage> find(const std::string& id);
  // Keeps the image unless its task is gone from the registry by now: a delete that ran while
  // the image was being read must not leave its image behind. Takes the registry lock inside
  // the cache's own lock (the cache is never locked while the registry lock is held).
  void insert_if_task_exists(AppState& state, const std::string& id, const TaskImage& image);
  void erase(const std::string& id);

 private:
  struct Entry {
    std::string id;
    TaskImage image;
  };
  void evict_to_budget();

  std::mutex mutex_;
  std::size_t budget_;
  std::size_t used_ = 0;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace corvid
