/*
 * Keeps one list of waiters for each running job: join adds to it, and finish takes the whole list
 * out and answers it.
 */
#include "web/thumbnail_jobs.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/dispatch.hpp>

namespace corvid {

bool ThumbnailJobs::join(const std::string& id, Waiter waiter) {
  std::lock_guard lock(mutex_);
  // Inserts only when the id is new, so `started` is true for the first waiter alone.
  auto [job, started] = waiting_.try_emplace(id);
  job->second.push_back(std::move(waiter));
  return started;
}

void ThumbnailJobs::finish(const std::string& id, const std::optional<TaskImage>& result) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    auto job = waiting_.find(id);
    if (job == waiting_.end())
      return;
    waiters = std::move(job->second);
    // From here on a join for this id starts a new job.
    waiting_.erase(job);
  }
  // dispatch may run a waiter right here, and one that calls join again would need the mutex.
  for (Waiter& waiter : waiters)
    boost::asio::dispatch(boost::asio::append(std::move(waiter), result));
}

}  // namespace corvid
