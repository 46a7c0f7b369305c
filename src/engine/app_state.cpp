#include "engine/app_state.hpp"

namespace corvid {

AppState::AppState(const boost::asio::any_io_executor& executor, TaskStore store_value,
                   std::vector<Task> loaded_tasks, const RuntimeConfig& config_value,
                   std::filesystem::path config_file)
    : store(std::move(store_value)),
      registry(store, broadcaster, std::move(loaded_tasks)),
      prompts(store, broadcaster),
      task_queue(executor),
      scheduler_wakeup(executor),
      config(config_value, broadcaster, scheduler_wakeup, std::move(config_file)) {}

// The push is named before the co_await: g++ 12 coroutines (src/README.md).
boost::asio::awaitable<std::optional<std::string>> AppState::add_task(Task task) {
  std::optional<std::string> id = registry.add(std::move(task));
  if (!id)
    co_return std::nullopt;
  auto pushing = task_queue.push(*id);
  (void)co_await std::move(pushing);  // false: the queue is closed and the id dropped
  co_return id;
}

void AppState::resume_leftover_tasks() {
  task_queue.add_backlog(registry.resume_leftovers());
}

}  // namespace corvid
