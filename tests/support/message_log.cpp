/*
 * Turns logged server messages into facts a test can assert on. Text becomes a time-stamped entry,
 * small readers pick fields out of it, and the timeline reduces a log to start and end events,
 * from which the last functions derive order and overlap. Everything relies on the order of the
 * log; nothing is sorted by time.
 */
#include "support/message_log.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstdint>

#include "core/task.hpp"

namespace corvid::test {

namespace json = boost::json;

LoggedMessage log_entry(std::string_view text) {
  // The time is when the entry is built, not something read from the message. Text that is not a
  // JSON object throws.
  return {std::chrono::steady_clock::now(), json::parse(text).as_object()};
}

std::string_view type_of(const LoggedMessage& entry) {
  return entry.message.at("type").as_string();
}

const json::object& task_of(const LoggedMessage& entry) {
  return entry.message.at("task").as_object();
}

std::string status_of(const LoggedMessage& entry) {
  return std::string(task_of(entry).at("status").as_string());
}

int progress_of(const LoggedMessage& entry) {
  return static_cast<int>(task_of(entry).at("progress").to_number<std::int64_t>());
}

MessageLog updates_of(const MessageLog& log, std::string_view task_id) {
  MessageLog updates;
  for (const auto& entry : log) {
    // The type is tested first, because task_of throws on a message without a task.
    if (type_of(entry) == "task_updated" && task_of(entry).at("id").as_string() == task_id)
      updates.push_back(entry);
  }
  return updates;
}

std::size_t count_of_type(const MessageLog& log, std::string_view type, std::size_t from) {
  // Without this, a start beyond the end would form an invalid iterator.
  if (from >= log.size())
    return 0;
  return static_cast<std::size_t>(
      std::count_if(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(),
                    [&](const LoggedMessage& entry) { return type_of(entry) == type; }));
}

std::vector<RunEvent> run_timeline(const MessageLog& log) {
  std::vector<RunEvent> timeline;
  for (const auto& entry : log) {
    if (type_of(entry) != "task_updated")
      continue;
    std::string id(task_of(entry).at("id").as_string());
    std::string status = status_of(entry);
    // Only the update at kStartProgress marks a start; later progress of the same run adds no
    // event, nor does a status such as cancelled.
    if (status == "processing" && progress_of(entry) == kStartProgress) {
      timeline.push_back({RunEvent::Kind::start, std::move(id), entry.at});
    } else if (status == "completed" || status == "failed") {
      timeline.push_back({RunEvent::Kind::end, std::move(id), entry.at});
    }
  }
  return timeline;
}

std::vector<std::string> start_order(const std::vector<RunEvent>& timeline) {
  std::vector<std::string> order;
  for (const auto& event : timeline) {
    if (event.kind == RunEvent::Kind::start)
      order.push_back(event.task_id);
  }
  return order;
}

int most_at_once(const std::vector<RunEvent>& timeline) {
  int going = 0;
  int most = 0;
  for (const auto& event : timeline) {
    // Start, start, end, start counts 1, 2, 1, 2, so the result is 2.
    going += event.kind == RunEvent::Kind::start ? 1 : -1;
    most = std::max(most, going);
  }
  return most;
}

int started_before_first_end(const std::vector<RunEvent>& timeline) {
  int started = 0;
  for (const auto& event : timeline) {
    if (event.kind == RunEvent::Kind::end)
      break;
    ++started;
  }
  return started;
}

}  // namespace corvid::test
