#pragma once

#include <cstdint>
#include <vector>

#include "engine/app_state.hpp"

namespace corvid {

inline constexpr std::size_t kTaskPageSize = 60;

struct TaskPage {
  std::vector<Task> tasks;  // newest first, without image bytes
  std::uint64_t total = 0;  // ids in the creation order
};

// One page (1-based) of the registry, newest first. Each copy carries no image but
// `has_image` when the store holds one, and its reference images: the registry keeps them
// only for unfinished tasks, so the others are read back from the store.
TaskPage list_task_page(AppState& state, std::uint32_t page, std::size_t page_size);

}  // namespace corvid
