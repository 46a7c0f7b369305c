#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/task_image.hpp"

namespace corvid {

// Thumbnails being made, each with the requests that wait for it. The first request for an id
// starts the making; requests for the same id that come before it ends join it and get the
// same answer, so a page opened twice at once, or reloaded, does not make a thumbnail twice.
class ThumbnailJobs {
 public:
  using Waiter = boost::asio::any_completion_handler<void(std::optional<TaskImage>)>;

  // Adds `waiter` to the job of `id`. True when there was none: the caller must start the
  // making and end it with finish(), whatever happens.
  bool join(const std::string& id, Waiter waiter);
  // Ends the job of `id`: every waiter is given `result` (nullopt: no thumbnail), each on its
  // own executor, after the lock is released.
  void finish(const std::string& id, const std::optional<TaskImage>& result);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Waiter>> waiting_;
};

}  // namespace corvid
