#pragma once

#include <string>
#include <vector>

#include "message_recorder.hpp"

namespace corvid::test {

// Starts and ends of runs in the order the pages saw them: a start is the task_updated that
// marks a task processing with progress 5; an end is its completed or failed task_updated.
struct RunEvent {
  enum class Kind { start, end } kind;
  std::string task_id;
  MessageRecorder::Clock::time_point at;
};

std::vector<RunEvent> run_timeline(const std::vector<MessageRecorder::Record>& records);
// The ids in the order their runs started.
std::vector<std::string> start_order(const std::vector<RunEvent>& timeline);
// The most runs going at once.
int most_at_once(const std::vector<RunEvent>& timeline);
// How many runs had started when the first run ended.
int started_before_first_end(const std::vector<RunEvent>& timeline);

}  // namespace corvid::test
