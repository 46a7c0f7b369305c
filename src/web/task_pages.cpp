/*
 * Builds one page of tasks, newest first, in two steps: it copies them from memory under the map
 * and order locks, then fills in missing reference images from the store once those locks are
 * released.
 */
#include "web/task_pages.hpp"

namespace corvid {

TaskPage list_task_page(AppState& state, std::uint32_t page, std::size_t page_size) {
  TaskPage result;
  std::vector<std::string> without_refs;
  {
    auto map = state.tasks.lock();
    auto order = state.creation_order.lock();
    result.total = order->size();
    // Pages count from 1: page 3 of 60 skips 2 * 60 = 120 tasks. The 64-bit type keeps the product
    // from wrapping at 32 bits.
    const std::uint64_t skip = (std::uint64_t{page} - 1) * page_size;
    std::uint64_t found = 0;
    for (auto it = order->rbegin(); it != order->rend() && result.tasks.size() < page_size; ++it) {
      const auto task = map->find(*it);
      if (task == map->end())
        continue;
      // Ids without a task were passed over above, so they use up no place on a page.
      if (found++ < skip)
        continue;
      Task copy = task->second;
      // Must be set before the reset below, which drops the image from the copy.
      copy.has_image = copy.image_stored || copy.image != nullptr;
      copy.image.reset();
      if (!copy.ref_images && is_final(copy.status))
        without_refs.push_back(copy.id);
      result.tasks.push_back(std::move(copy));
    }
  }
  if (!without_refs.empty()) {
    auto loaded = state.store.lock()->load_ref_images(without_refs);
    if (loaded) {
      for (Task& task : result.tasks) {
        if (auto found = loaded->find(task.id); found != loaded->end()) {
          task.ref_images = found->second;
        }
      }
    }
  }
  return result;
}

}  // namespace corvid
