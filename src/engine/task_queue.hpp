#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace corvid {

// The bounded first-in first-out queue of task ids that feeds the scheduler. Ids handed
// over at start-up (tasks left queued by an earlier process) form a backlog that is taken
// before anything pushed later, and that does not count against the capacity, so start-up
// never waits for the scheduler.
class TaskQueue {
 public:
  static constexpr std::size_t kCapacity = 100;

  explicit TaskQueue(const boost::asio::any_io_executor& executor,
                     std::size_t capacity = kCapacity);

  // Waits while the queue is full; false when the queue is closed (the id is dropped).
  boost::asio::awaitable<bool> push(std::string id);
  // The next id; nullopt once the queue is closed and empty.
  boost::asio::awaitable<std::optional<std::string>> pop();

  void add_backlog(std::deque<std::string> ids);
  void close();

 private:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  Channel channel_;
  std::mutex backlog_mutex_;
  std::deque<std::string> backlog_;
};

// A one-waiter wake-up signal; a signal given while nobody waits is kept (at most one) and
// makes the next wait return at once.
class WakeSignal {
 public:
  explicit WakeSignal(const boost::asio::any_io_executor& executor);
  void give();
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace corvid
