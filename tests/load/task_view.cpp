/*
 * Rebuilds what a page knows about its tasks from the JSON messages it receives, and notes the
 * messages that contradict earlier ones. Each task object is first read into a SeenTask, then
 * judged against the stored state of the same id, and then replaces it. Messages must be applied
 * in the order they arrived, since every check compares only with the state left by the one
 * before.
 */
#include "load/task_view.hpp"

namespace corvid::load {

namespace json = boost::json;

namespace {

// A missing key, a null and a value of another type all give nullopt, so "error": 5 reads the same
// as no error.
std::optional<std::string> optional_string(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null())
    return std::nullopt;
  if (const json::string* text = value->if_string())
    return std::string(*text);
  return std::nullopt;
}

// Everything but the first two statuses ranks 2, unknown text included. A change from completed to
// failed is therefore no step back here; apply() catches it with is_final_status instead.
int status_rank(const std::string& status) {
  if (status == "queued")
    return 0;
  if (status == "processing")
    return 1;
  return 2;
}

}  // namespace

bool is_final_status(const std::string& status) {
  return status == "completed" || status == "cancelled" || status == "failed";
}

std::optional<SeenTask> seen_task_from_json(const json::object& task) {
  SeenTask seen;
  const auto id = optional_string(task, "id");
  const auto mode = optional_string(task, "mode");
  const auto prompt = optional_string(task, "prompt");
  const auto resolution = optional_string(task, "resolution");
  const auto status = optional_string(task, "status");
  const json::value* progress = task.if_contains("progress");
  if (!id || !mode || !prompt || !resolution || !status || progress == nullptr ||
      !progress->is_int64()) {
    return std::nullopt;
  }
  seen.id = *id;
  seen.mode = *mode;
  seen.prompt = *prompt;
  seen.resolution = *resolution;
  seen.status = *status;
  seen.progress = progress->as_int64();
  seen.aspect_ratio = optional_string(task, "aspect_ratio");
  // Null or missing leaves ref_images unset, while [] sets an empty list; apply() treats the two
  // as different. Entries that are not strings are dropped.
  if (const json::value* refs = task.if_contains("ref_images"); refs && refs->is_array()) {
    std::vector<std::string> list;
    for (const json::value& entry : refs->as_array()) {
      if (const json::string* text = entry.if_string())
        list.emplace_back(*text);
    }
    seen.ref_images = std::move(list);
  }
  seen.error = optional_string(task, "error");
  seen.response_text = optional_string(task, "response_text");
  if (const auto image = optional_string(task, "image")) {
    seen.has_image = true;
    // "data:image/webp;base64,UklG" keeps "data:image/webp;base64". Without a comma, find gives
    // npos and the whole text is kept.
    seen.image_prefix = image->substr(0, image->find(','));
  }
  if (const json::value* flag = task.if_contains("has_image"); flag && flag->is_bool())
    seen.has_image = seen.has_image || flag->as_bool();
  return seen;
}

void TaskView::note(std::string text) {
  // A broken rule tends to repeat for every task; the first few say enough.
  if (anomalies_.size() < 50)
    anomalies_.push_back(std::move(text));
}

void TaskView::apply(const json::object& message) {
  const auto type = optional_string(message, "type");
  if (!type)
    return;
  if (*type == "task_deleted") {
    const auto id = optional_string(message, "task_id");
    if (!id) {
      note("task_deleted without task_id");
      return;
    }
    // The deletion is recorded even when the task was not shown, so later updates count as updates
    // after delete.
    if (tasks_.erase(*id) == 0)
      note("task_deleted for a task not shown: " + *id);
    deleted_[*id] = true;
    return;
  }
  if (*type != "task_added" && *type != "task_updated")
    return;
  const json::value* task_value = message.if_contains("task");
  if (task_value == nullptr || !task_value->is_object()) {
    note(*type + " without a task object");
    return;
  }
  auto seen = seen_task_from_json(task_value->as_object());
  if (!seen) {
    note(*type + " with an incomplete task object");
    return;
  }
  if (*type == "task_added") {
    if (tasks_.contains(seen->id) || deleted_.contains(seen->id))
      note("task_added twice: " + seen->id);
    if (seen->status != "queued" || seen->progress != 0 || seen->error || seen->has_image ||
        seen->response_text) {
      note("task_added not queued with progress 0: " + seen->id);
    }
    tasks_[seen->id] = std::move(*seen);
    return;
  }
  // This has to precede the lookup: a deleted task is gone from tasks_ and would be reported as
  // never added.
  if (deleted_.contains(seen->id)) {
    ++updates_after_delete_;
    return;
  }
  auto known = tasks_.find(seen->id);
  if (known == tasks_.end()) {
    note("task_updated for a task never added: " + seen->id);
    return;
  }
  SeenTask& before = known->second;
  // Only the old status matters, so even an identical repeat of a final state is noted. Going from
  // completed to processing gives two notes, this one and the next.
  if (is_final_status(before.status))
    note("a final task changed (" + before.status + " -> " + seen->status + "): " + seen->id);
  if (status_rank(seen->status) < status_rank(before.status))
    note("status went back (" + before.status + " -> " + seen->status + "): " + seen->id);
  if (seen->progress < before.progress)
    note("progress went back: " + seen->id);
  if (seen->prompt != before.prompt || seen->mode != before.mode ||
      seen->resolution != before.resolution || seen->aspect_ratio != before.aspect_ratio) {
    note("the fixed fields of a task changed: " + seen->id);
  }
  // An update that omits the reference images would make pages lose them.
  if (seen->ref_images != before.ref_images)
    note("task_updated carried other reference images: " + seen->id);
  // The new state is kept even after a broken rule, so the next update is compared with the latest
  // message. The move comes last because the checks above still read seen.
  before = std::move(*seen);
}

}  // namespace corvid::load
