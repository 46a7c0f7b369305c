#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/app_state.hpp"

namespace corvid {

// Raises a running task's progress from kStartProgress by 5 every 3 seconds up to 75 while the
// service works, announcing each step to the pages (the database is not written). Ends by
// itself when the task is cancelled or no longer processing; the worker stops it when the call
// returns.
class ProgressTicker : public std::enable_shared_from_this<ProgressTicker> {
 public:
  static constexpr std::chrono::seconds kPeriod{3};
  static constexpr std::uint8_t kStep = 5;
  static constexpr std::uint8_t kCeiling = 75;

  // Starts ticking at once on its own strand of `executor`.
  static std::shared_ptr<ProgressTicker> start(const boost::asio::any_io_executor& executor,
                                               std::string task_id, std::shared_ptr<AppState> state,
                                               SharedCancelFlag flag);

  ProgressTicker(const boost::asio::any_io_executor& executor, std::string task_id,
                 std::shared_ptr<AppState> state, SharedCancelFlag flag);

  // After stop() returns the ticker publishes nothing more, so nothing it sends can arrive
  // after the run's own outcome. Callable from any thread.
  void stop();

 private:
  boost::asio::awaitable<void> run();
  // Announces `progress` unless stopped; false when the ticker should end.
  bool announce(std::uint8_t progress);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // touched only on strand_
  std::string task_id_;
  std::shared_ptr<AppState> state_;
  SharedCancelFlag flag_;
  std::mutex stop_mutex_;  // held across an announcement, so stop() waits for one in flight
  bool stopped_ = false;
};

}  // namespace corvid
