#include "web/task_handlers.hpp"

#include <algorithm>

#include "web/task_pages.hpp"

namespace corvid {

namespace {

void raise_cancel_flag(AppState& state, const std::string& id) {
  auto flags = state.cancel_flags.lock();
  if (auto it = flags->find(id); it != flags->end())
    it->second->cancelled = true;
}

}  // namespace

std::string add_task(AppState& state, UlidGenerator& ids, AddTask request) {
  Task task;
  task.id = ids.next();
  task.mode = request.mode;
  task.prompt = std::move(request.prompt);
  task.resolution = std::move(request.resolution);
  task.aspect_ratio = std::move(request.aspect_ratio);
  if (request.ref_images) {
    task.ref_images = std::make_shared<const ImageList>(std::move(*request.ref_images));
  }
  (void)state.store.lock()->insert_task_row(task);
  {
    auto map = state.tasks.lock();
    auto order = state.creation_order.lock();
    auto flags = state.cancel_flags.lock();
    map->insert_or_assign(task.id, task);
    order->push_back(task.id);
    flags->insert_or_assign(task.id, std::make_shared<CancelFlag>());
  }
  std::string id = task.id;
  state.publish(TaskAdded{std::move(task)});
  return id;
}

void cancel_task(AppState& state, const CancelTask& request) {
  raise_cancel_flag(state, request.task_id);
  Task copy;
  {
    auto map = state.tasks.lock();
    auto it = map->find(request.task_id);
    if (it == map->end() || is_final(it->second.status))
      return;
    Task& task = it->second;
    task.status = TaskStatus::cancelled;
    // Reference images are kept only while a task can still run.
    copy = task;
    task.ref_images.reset();
    (void)state.store.lock()->update_task_row(copy);
  }
  state.publish(TaskUpdated{std::move(copy)});
}

void delete_task(AppState& state, ImageCache& images, const DeleteTask& request) {
  raise_cancel_flag(state, request.task_id);
  {
    auto map = state.tasks.lock();
    auto order = state.creation_order.lock();
    if (map->erase(request.task_id) == 0)
      return;
    std::erase(*order, request.task_id);
    (void)state.store.lock()->delete_task_row(request.task_id);
  }
  // After the registry no longer holds it, so no load can put it back.
  images.erase(request.task_id);
  state.publish(TaskDeleted{request.task_id});
}

void get_task_list(AppState& state, const GetTaskList& request) {
  const std::uint32_t page = request.page.value_or(1) == 0 ? 1 : request.page.value_or(1);
  TaskPage found = list_task_page(state, page, kTaskPageSize);
  state.publish(TaskList{std::move(found.tasks), found.total, page});
}

}  // namespace corvid
