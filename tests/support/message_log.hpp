#pragma once

// The messages a page or a subscriber of the broadcast received, parsed, with the time each
// arrived, and what the tests read from such a log: the task of a task message, its status and
// progress, the updates of one task, and the starts and ends of runs.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::test {

struct LoggedMessage {
  std::chrono::steady_clock::time_point at;
  boost::json::object message;
};
using MessageLog = std::vector<LoggedMessage>;

// The message as it was received: `text` parsed (it must be a JSON object), stamped now.
LoggedMessage log_entry(std::string_view text);

std::string_view type_of(const LoggedMessage& entry);
// The task object inside a task_added or task_updated message.
const boost::json::object& task_of(const LoggedMessage& entry);
std::string status_of(const LoggedMessage& entry);
int progress_of(const LoggedMessage& entry);

// Every task_updated of `task_id`, in order.
MessageLog updates_of(const MessageLog& log, std::string_view task_id);
// How many messages of `type` the log holds from position `from` on.
std::size_t count_of_type(const MessageLog& log, std::string_view type, std::size_t from = 0);

// Starts and ends of runs in the order the pages saw them: a start is the task_updated that
// marks a task processing at the start progress; an end is its completed or failed
// task_updated.
struct RunEvent {
  enum class Kind { start, end } kind;
  std::string task_id;
  std::chrono::steady_clock::time_point at;
};

std::vector<RunEvent> run_timeline(const MessageLog& log);
// The ids in the order their runs started.
std::vector<std::string> start_order(const std::vector<RunEvent>& timeline);
// The most runs going at once.
int most_at_once(const std::vector<RunEvent>& timeline);
// How many runs had started when the first run ended.
int started_before_first_end(const std::vector<RunEvent>& timeline);

}  // namespace corvid::test
