/*
 * Keeps a log of published messages that test threads can read or wait on. One mutex guards the
 * log: deliver() appends and signals, while the two specific waits only build predicates for
 * wait_until().
 */
#include "message_recorder.hpp"

#include <algorithm>

namespace corvid::test {

void MessageRecorder::deliver(const SharedFrame& frame) {
  // Built before locking, so readers and waiters are held up only by the append.
  LoggedMessage record = log_entry(*frame);
  {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  changed_.notify_all();
}

MessageLog MessageRecorder::snapshot() {
  std::lock_guard lock(mutex_);
  return records_;
}

bool MessageRecorder::wait_until(const Predicate& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `done` runs with mutex_ held, so it must not call snapshot() or another locking method of this
  // recorder. It is tested before sleeping too, so messages already logged can satisfy it at once.
  return changed_.wait_for(lock, timeout, [&] { return done(records_); });
}

bool MessageRecorder::wait_for_status(const std::string& task_id, std::string_view status,
                                      std::chrono::milliseconds timeout,
                                      std::optional<int> progress) {
  return wait_until(
      [&](const MessageLog& records) {
        // Any logged update matches, not just the latest: a wait for "processing" succeeds even
        // after the task has completed.
        return std::ranges::any_of(records, [&](const LoggedMessage& record) {
          return type_of(record) == "task_updated" &&
                 task_of(record).at("id").as_string() == task_id && status_of(record) == status &&
                 (!progress || progress_of(record) == *progress);
        });
      },
      timeout);
}

bool MessageRecorder::wait_for_type(std::string_view type, std::size_t count,
                                    std::chrono::milliseconds timeout) {
  return wait_until(
      [&](const MessageLog& records) { return test::count_of_type(records, type) >= count; },
      timeout);
}

}  // namespace corvid::test
