#include "message_recorder.hpp"

#include <algorithm>

namespace corvid::test {

namespace json = boost::json;

void MessageRecorder::deliver(const SharedFrame& frame) {
  Record record{Clock::now(), json::parse(*frame).as_object()};
  {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  changed_.notify_all();
}

std::vector<MessageRecorder::Record> MessageRecorder::snapshot() {
  std::lock_guard lock(mutex_);
  return records_;
}

bool MessageRecorder::wait_until(const Predicate& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(records_); });
}

std::vector<MessageRecorder::Record> MessageRecorder::updates_of(const std::string& task_id) {
  std::vector<Record> out;
  for (auto& record : snapshot()) {
    if (record.message.at("type").as_string() != "task_updated")
      continue;
    if (task_of(record).at("id").as_string() != task_id)
      continue;
    out.push_back(std::move(record));
  }
  return out;
}

bool MessageRecorder::wait_for_status(const std::string& task_id, std::string_view status,
                                      std::chrono::milliseconds timeout,
                                      std::optional<int> progress) {
  return wait_until(
      [&](const std::vector<Record>& records) {
        for (const auto& record : records) {
          if (record.message.at("type").as_string() == "task_updated" &&
              task_of(record).at("id").as_string() == task_id && status_of(record) == status &&
              (!progress || progress_of(record) == *progress)) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

std::size_t MessageRecorder::count_of_type(std::string_view type) {
  std::size_t count = 0;
  for (const auto& record : snapshot()) {
    if (record.message.at("type").as_string() == type)
      ++count;
  }
  return count;
}

bool MessageRecorder::wait_for_type(std::string_view type, std::size_t count,
                                    std::chrono::milliseconds timeout) {
  return wait_until(
      [&](const std::vector<Record>& records) {
        return static_cast<std::size_t>(
                   std::count_if(records.begin(), records.end(), [&](const Record& record) {
                     return record.message.at("type").as_string() == type;
                   })) >= count;
      },
      timeout);
}

const json::object& task_of(const MessageRecorder::Record& record) {
  return record.message.at("task").as_object();
}

std::string status_of(const MessageRecorder::Record& record) {
  return std::string(task_of(record).at("status").as_string());
}

int progress_of(const MessageRecorder::Record& record) {
  return static_cast<int>(task_of(record).at("progress").to_number<std::int64_t>());
}

}  // namespace corvid::test
