#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/broadcaster.hpp"
#include "support/message_log.hpp"

namespace corvid::test {

// Subscribes to the broadcast channel like a page and keeps every message, parsed, with the
// time it was published.
class MessageRecorder : public BroadcastSubscriber {
 public:
  using Clock = std::chrono::steady_clock;
  using Record = LoggedMessage;
  using Predicate = std::function<bool(const MessageLog&)>;

  void deliver(const SharedFrame& frame) override;

  MessageLog snapshot();
  // Waits until `done` holds for the messages so far; false on timeout.
  bool wait_until(const Predicate& done, std::chrono::milliseconds timeout);

  // The task objects of every task_updated for `task_id`, with their times.
  MessageLog updates_of(const std::string& task_id) {
    return test::updates_of(snapshot(), task_id);
  }
  // Waits for a task_updated of `task_id` with `status` (and, when given, `progress`).
  bool wait_for_status(const std::string& task_id, std::string_view status,
                       std::chrono::milliseconds timeout, std::optional<int> progress = {});
  std::size_t count_of_type(std::string_view type) { return test::count_of_type(snapshot(), type); }
  // Waits until at least `count` messages of `type` have come. A run's statistics go out
  // after its slot and flag are given back, so wait_idle() alone does not promise them.
  bool wait_for_type(std::string_view type, std::size_t count, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  MessageLog records_;
};

}  // namespace corvid::test
