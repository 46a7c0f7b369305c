#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/task.hpp"

namespace corvid {

struct AddTask {
  TaskMode mode = TaskMode::txt2img;
  std::string prompt;
  std::string resolution;
  std::optional<std::string> aspect_ratio;
  std::optional<ImageList> ref_images;
};
struct CancelTask {
  std::string task_id;
};
struct DeleteTask {
  std::string task_id;
};
struct GetTaskList {
  std::optional<std::uint32_t> page;
};
struct SavePrompt {
  std::string prompt;
};
struct DeletePrompt {
  std::string prompt_id;
};
struct GetPrompts {};
struct UpdateConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> api_url;
  std::optional<std::uint64_t> max_concurrent;
};

using ClientMessage = std::variant<AddTask, CancelTask, DeleteTask, GetTaskList, SavePrompt,
                                   DeletePrompt, GetPrompts, UpdateConfig>;

// Strict reader of one text message: nullopt for anything that is not a valid message
// (duplicate keys, wrong types, out-of-range numbers, trailing garbage, unknown type).
std::optional<ClientMessage> read_client_message(std::string_view text);

}  // namespace corvid
