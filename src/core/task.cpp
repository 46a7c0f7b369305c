#include "core/task.hpp"

namespace corvid {

std::string_view to_text(TaskStatus s) {
  switch (s) {
    case TaskStatus::queued:
      return "queued";
    case TaskStatus::processing:
      return "processing";
    case TaskStatus::completed:
      return "completed";
    case TaskStatus::cancelled:
      return "cancelled";
    case TaskStatus::failed:
      return "failed";
  }
  return "failed";
}

std::string_view to_text(TaskMode m) {
  return m == TaskMode::img2img ? "img2img" : "txt2img";
}

TaskStatus status_from_stored_text(std::string_view text) {
  if (text == "queued")
    return TaskStatus::queued;
  if (text == "processing")
    return TaskStatus::processing;
  if (text == "completed")
    return TaskStatus::completed;
  if (text == "cancelled")
    return TaskStatus::cancelled;
  return TaskStatus::failed;
}

TaskMode mode_from_stored_text(std::string_view text) {
  return text == "img2img" ? TaskMode::img2img : TaskMode::txt2img;
}

}  // namespace corvid
