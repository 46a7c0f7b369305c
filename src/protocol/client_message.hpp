// protocol: the messages on the WebSocket, both ways, and nothing else.
//
// This file reads what a page sends (one strict reader that refuses anything not exactly a
// message); server_message writes what the server sends, each message once into a shared
// frame. The types are plain values; who sends what, and when, is the engine's and web's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/task.hpp"
#include "core/text_search.hpp"

namespace corvid {

struct AddTask {
  TaskMode mode = TaskMode::txt2img;
  std::string prompt;
  std::string resolution;
  std::optional<std::string> aspect_ratio;
  std::optional<ImageList> ref_images;

  friend bool operator==(const AddTask&, const AddTask&) = default;
};
struct CancelTask {
  std::string task_id;

  friend bool operator==(const CancelTask&, const CancelTask&) = default;
};
struct DeleteTask {
  std::string task_id;

  friend bool operator==(const DeleteTask&, const DeleteTask&) = default;
};
// With a query or a status filter (either one given), the list is of the matching tasks and
// goes to the asking page alone; without them, the whole history to every page.
struct GetTaskList {
  std::optional<std::uint32_t> page;
  std::optional<std::string> query = std::nullopt;
  std::optional<TaskStatusFilter> status = std::nullopt;

  bool filtered() const { return query || status; }

  friend bool operator==(const GetTaskList&, const GetTaskList&) = default;
};
struct SavePrompt {
  std::string prompt;

  friend bool operator==(const SavePrompt&, const SavePrompt&) = default;
};
struct DeletePrompt {
  std::string prompt_id;

  friend bool operator==(const DeletePrompt&, const DeletePrompt&) = default;
};
struct GetPrompts {
  friend bool operator==(const GetPrompts&, const GetPrompts&) = default;
};
struct UpdateConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> api_url;
  std::optional<std::uint64_t> max_concurrent;

  friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};

using ClientMessage = std::variant<AddTask, CancelTask, DeleteTask, GetTaskList, SavePrompt,
                                   DeletePrompt, GetPrompts, UpdateConfig>;

// Strict reader of one text message: nullopt for anything that is not a valid message
// (duplicate keys, wrong types, out-of-range numbers, trailing garbage, unknown type).
std::optional<ClientMessage> read_client_message(std::string_view text);

}  // namespace corvid
