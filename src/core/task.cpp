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

std::string_view bounded_prompt(std::string_view text) {
  if (text.size() <= kMaxPromptBytes)
    return text;
  std::size_t end = kMaxPromptBytes;
  // Back over continuation bytes (10xxxxxx) to the start of the character cut in two; a
  // sequence is at most four bytes, so a text that is not UTF-8 is still cut near the bound.
  for (int step = 0; step < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++step)
    --end;
  return text.substr(0, end);
}

}  // namespace corvid
