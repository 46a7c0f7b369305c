#include "web/task_handlers.hpp"

#include "web/task_pages.hpp"

namespace corvid {

std::optional<std::string> add_task(AppState& state, UlidGenerator& ids, AddTask request) {
  Task task;
  task.mode = request.mode;
  task.prompt = std::move(request.prompt);
  task.resolution = std::move(request.resolution);
  task.aspect_ratio = std::move(request.aspect_ratio);
  if (request.ref_images) {
    task.ref_images = std::make_shared<const ImageList>(std::move(*request.ref_images));
  }
  return state.registry.add(ids, std::move(task));  // the registry keeps only their number
}

void cancel_task(AppState& state, const CancelTask& request) {
  (void)state.registry.cancel(request.task_id);  // an unknown or final task: nothing to do
}

void delete_task(AppState& state, ImageCache& images, ImageCache& thumbnails,
                 FailedThumbnails& failed_thumbnails, const DeleteTask& request) {
  // Erased after the registry no longer holds the task, so no load or job can put them back,
  // and before task_deleted goes out, so a page told of the deletion no longer gets them.
  (void)state.registry.remove(request.task_id, [&] {
    images.erase(request.task_id);
    thumbnails.erase(request.task_id);
    failed_thumbnails.erase(request.task_id);
    if (state.thumbnail_file)
      state.thumbnail_file->erase(request.task_id);
  });
}

void get_task_list(AppState& state, GetTaskList request, const BroadcastSubscriber* asker) {
  const std::uint32_t page = request.page.value_or(1) == 0 ? 1 : request.page.value_or(1);
  if (!request.filtered()) {
    state.registry.publish_page(page, kTaskPageSize);
    return;
  }
  state.registry.publish_filtered_page(page, kTaskPageSize,
                                       TaskFilter{std::move(request.query), request.status}, asker);
}

}  // namespace corvid
