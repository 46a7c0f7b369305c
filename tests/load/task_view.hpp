#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What one page has been told about the tasks, built from the messages it received, with
// every message that breaks the task rules written down as an anomaly (a final task that
// changes, a progress that goes back, an update of a task the page never saw added...).
namespace corvid::load {

struct SeenTask {
  std::string id;
  std::string mode;
  std::string prompt;
  std::string resolution;
  std::optional<std::string> aspect_ratio;
  std::optional<std::vector<std::string>> ref_images;
  std::string status;
  std::int64_t progress = 0;
  std::optional<std::string> error;
  std::optional<std::string> response_text;
  bool has_image = false;    // an image came inline (task_updated) or as has_image (task_list)
  std::string image_prefix;  // the data URL up to its first comma, when one came inline

  bool operator==(const SeenTask&) const = default;
};

// The Task object of a message; nullopt when it lacks a field every Task object has.
std::optional<SeenTask> seen_task_from_json(const boost::json::object& task);

bool is_final_status(const std::string& status);

class TaskView {
 public:
  // Applies one server message (task_added, task_updated, task_deleted; others are passed
  // over).
  void apply(const boost::json::object& message);

  const std::map<std::string, SeenTask>& tasks() const { return tasks_; }
  bool deleted(const std::string& id) const { return deleted_.contains(id); }
  const std::vector<std::string>& anomalies() const { return anomalies_; }
  // task_updated messages for a task that this page had already seen deleted.
  std::size_t updates_after_delete() const { return updates_after_delete_; }

 private:
  void note(std::string text);

  std::map<std::string, SeenTask> tasks_;
  std::map<std::string, bool> deleted_;
  std::vector<std::string> anomalies_;
  std::size_t updates_after_delete_ = 0;
};

}  // namespace corvid::load
