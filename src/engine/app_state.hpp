#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/runtime_config.hpp"
#include "core/guarded.hpp"
#include "core/task.hpp"
#include "engine/broadcaster.hpp"
#include "engine/task_queue.hpp"
#include "store/task_store.hpp"

namespace corvid {

// Set by CancelTask/DeleteTask, read by the task's worker and progress ticker.
struct CancelFlag {
  std::atomic<bool> cancelled{false};
};
using SharedCancelFlag = std::shared_ptr<CancelFlag>;

using TaskMap = std::unordered_map<std::string, Task>;
using CreationOrder = std::vector<std::string>;
using CancelFlagMap = std::unordered_map<std::string, SharedCancelFlag>;

inline constexpr std::string_view kInterruptedText = "服务重启，任务已中断";

// The one shared state of the running server.
//
// Lock order, everywhere: tasks, then creation_order, then cancel_flags; tasks (with or
// without creation_order) before store. store, api_key and api_url are also taken alone.
// No lock is held across a service request, an image conversion or any other wait.
class AppState {
 public:
  AppState(const boost::asio::any_io_executor& executor, TaskStore store,
           std::vector<Task> loaded_tasks, const RuntimeConfig& config);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Guarded<TaskMap> tasks;                 // the task registry (no image bytes)
  Guarded<CreationOrder> creation_order;  // oldest first
  Guarded<CancelFlagMap> cancel_flags;
  Guarded<TaskStore> store;  // the database lock
  Guarded<std::string> api_key;
  Guarded<std::string> api_url;
  std::atomic<std::uint64_t> max_concurrent;
  const std::uint16_t port;
  // Fixed for the life of the process (no page can change it); kept so that a rewrite of the
  // configuration file keeps it. Empty: no password.
  const std::string access_password;

  Broadcaster broadcaster;
  TaskQueue task_queue;
  WakeSignal scheduler_wakeup;  // given when a run ends and when the limit is changed

  void publish(const ServerMessage& message) { broadcaster.publish(message); }

  // Tasks an earlier process left behind: "processing" ones become failed (row updated),
  // "queued" ones get a fresh cancellation flag and go to the task queue's backlog in
  // creation order. Called once at start-up, before serving.
  void resume_leftover_tasks();

  // Under the task-map lock: if the task exists and `precondition` holds, apply `change`,
  // write the row (with `image` as its image column when given) under the database lock,
  // and publish task_updated with the changed task (carrying `image`). Reference images
  // are dropped from the registry once the task is final. Returns whether it applied.
  bool commit_task(const std::string& id, const std::function<bool(const Task&)>& precondition,
                   const std::function<void(Task&)>& change, SharedText image = nullptr);

  enum class ProgressResult { absent, not_processing, updated };
  // Sets the progress of a processing task and publishes task_updated; no database write.
  ProgressResult announce_progress(const std::string& id, std::uint8_t progress);
};

// The key as pages may see it: "" when empty, "****" up to 8 characters, otherwise
// "****" and the last 4 characters.
std::string mask_api_key(std::string_view key);

}  // namespace corvid
