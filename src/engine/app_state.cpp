#include "engine/app_state.hpp"

#include <deque>

namespace corvid {

AppState::AppState(const boost::asio::any_io_executor& executor, TaskStore store_value,
                   std::vector<Task> loaded_tasks, const RuntimeConfig& config)
    : store(std::move(store_value)),
      api_key(config.api_key),
      api_url(config.api_url),
      max_concurrent(config.max_concurrent),
      port(config.port),
      access_password(config.access_password),
      task_queue(executor),
      scheduler_wakeup(executor) {
  auto map = tasks.lock();
  auto order = creation_order.lock();
  map->reserve(loaded_tasks.size());
  order->reserve(loaded_tasks.size());
  for (auto& task : loaded_tasks) {
    order->push_back(task.id);
    std::string id = task.id;
    map->insert_or_assign(std::move(id), std::move(task));
  }
}

void AppState::resume_leftover_tasks() {
  std::deque<std::string> queued;
  {
    auto map = tasks.lock();
    auto order = creation_order.lock();
    auto flags = cancel_flags.lock();
    auto db = store.lock();
    for (const auto& id : *order) {
      auto it = map->find(id);
      if (it == map->end())
        continue;
      Task& task = it->second;
      if (task.status == TaskStatus::processing) {
        task.status = TaskStatus::failed;
        task.error = std::string(kInterruptedText);
        task.ref_images.reset();
        (void)db->update_task_row(task);
      } else if (task.status == TaskStatus::queued) {
        flags->insert_or_assign(id, std::make_shared<CancelFlag>());
        queued.push_back(id);
      }
    }
  }
  task_queue.add_backlog(std::move(queued));
}

bool AppState::commit_task(const std::string& id,
                           const std::function<bool(const Task&)>& precondition,
                           const std::function<void(Task&)>& change, SharedText image) {
  auto map = tasks.lock();
  auto it = map->find(id);
  if (it == map->end() || !precondition(it->second))
    return false;
  Task& task = it->second;
  change(task);
  Task message_copy = task;
  message_copy.image = std::move(image);
  if (message_copy.image)
    task.image_stored = true;
  if (is_final(task.status))
    task.ref_images.reset();
  {
    auto db = store.lock();
    (void)db->update_task_row(message_copy);
  }
  publish(TaskUpdated{std::move(message_copy)});
  return true;
}

AppState::ProgressResult AppState::announce_progress(const std::string& id, std::uint8_t progress) {
  auto map = tasks.lock();
  auto it = map->find(id);
  if (it == map->end())
    return ProgressResult::absent;
  if (it->second.status != TaskStatus::processing)
    return ProgressResult::not_processing;
  it->second.progress = progress;
  publish(TaskUpdated{it->second});
  return ProgressResult::updated;
}

std::string mask_api_key(std::string_view key) {
  if (key.empty())
    return {};
  // Counted in characters, not bytes, so a key of multi-byte characters is not cut apart.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80)
      starts.push_back(i);
  }
  if (starts.size() <= 8)
    return "****";
  return "****" + std::string(key.substr(starts[starts.size() - 4]));
}

}  // namespace corvid
