/*
 * Reduces a message log to run starts and ends, from which the other functions work out order and
 * overlap. They go by position in the list and never compare the times.
 */
#include "run_timeline.hpp"

#include <algorithm>

namespace corvid::test {

std::vector<RunEvent> run_timeline(const std::vector<MessageRecorder::Record>& records) {
  std::vector<RunEvent> timeline;
  for (const auto& record : records) {
    if (record.message.at("type").as_string() != "task_updated")
      continue;
    std::string id(task_of(record).at("id").as_string());
    std::string status = status_of(record);
    // Processing updates with other progress values are skipped, so they don't count as further
    // starts.
    if (status == "processing" && progress_of(record) == 5) {
      timeline.push_back({RunEvent::Kind::start, id, record.at});
    } else if (status == "completed" || status == "failed") {
      timeline.push_back({RunEvent::Kind::end, id, record.at});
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
    // Start, start, end, start gives 1, 2, 1, 2, so the result is 2. The timeline must hold each
    // run's start before its end, or the count drops too low.
    going += event.kind == RunEvent::Kind::start ? 1 : -1;
    most = std::max(most, going);
  }
  return most;
}

int started_before_first_end(const std::vector<RunEvent>& timeline) {
  int started = 0;
  for (const auto& event : timeline) {
    // Without any end in the timeline, every start is counted.
    if (event.kind == RunEvent::Kind::end)
      break;
    ++started;
  }
  return started;
}

}  // namespace corvid::test
