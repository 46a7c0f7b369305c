#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/task.hpp"
#include "core/text_search.hpp"

namespace corvid {

struct TaskAdded {
  Task task;
};
struct TaskUpdated {
  Task task;
};
struct TaskDeleted {
  std::string task_id;
};
// How many tasks one task_list carries: a page of the gallery, and the unit the page asks in.
inline constexpr std::size_t kTaskPageSize = 60;

struct TaskList {
  std::vector<Task> tasks;
  std::uint64_t total = 0;
  std::uint32_t page = 1;
  // The filter of a search, echoed as the page sent it; each written only when given, so the
  // list of the whole history is what it always was.
  std::optional<std::string> query = std::nullopt;
  std::optional<TaskStatusFilter> status = std::nullopt;
};
struct ConfigMessage {
  std::string api_key;  // already masked for pages
  std::string api_url;
  std::uint64_t max_concurrent = 0;
  // An access password is set, so the page's session came from /login and ends with a restart.
  // Written only when true: without a password the message is what it always was.
  bool login_required = false;
  // The key in force is still the built-in placeholder: the page asks the user to set one.
  // Written only when true, like `login_required`.
  bool key_missing = false;
};
// To the page whose update_config was applied but could not be saved to the file.
struct ConfigNotSaved {
  std::string error;  // the system's description of the failed write
};
struct PromptList {
  std::vector<SavedPrompt> prompts;
};
struct PromptSaved {
  SavedPrompt prompt;
};
struct PromptDeleted {
  std::string prompt_id;
};
struct StatsMessage {
  TaskStats stats;
};

using ServerMessage =
    std::variant<TaskAdded, TaskUpdated, TaskDeleted, TaskList, ConfigMessage, ConfigNotSaved,
                 PromptList, PromptSaved, PromptDeleted, StatsMessage>;

// A message serialised once and shared, immutable, by every connection that sends it.
using SharedFrame = std::shared_ptr<const std::string>;

// Compact JSON, `type` first, keys in their fixed order.
std::string write_server_message(const ServerMessage& message);
SharedFrame make_frame(const ServerMessage& message);
// Appends the JSON object of one task / saved prompt.
void write_task_json(std::string& out, const Task& task);
void write_saved_prompt_json(std::string& out, const SavedPrompt& prompt);

}  // namespace corvid
