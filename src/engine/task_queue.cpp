/*
 * Hands task ids from producers to one consumer through a bounded channel, with a mutex-guarded
 * backlog that pop() empties first. A second channel of capacity one serves as the wake-up signal.
 */
#include "engine/task_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvid {

namespace asio = boost::asio;
// Errors arrive as a value in the result tuple instead of an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

TaskQueue::TaskQueue(const asio::any_io_executor& executor, std::size_t capacity)
    : channel_(executor, capacity) {}

asio::awaitable<bool> TaskQueue::push(std::string id) {
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(id), kNoThrow);
  co_return !ec;
}

asio::awaitable<std::optional<std::string>> TaskQueue::pop() {
  {
    std::lock_guard lock(backlog_mutex_);
    if (!backlog_.empty()) {
      std::string id = std::move(backlog_.front());
      backlog_.pop_front();
      co_return id;
    }
  }
  auto [ec, id] = co_await channel_.async_receive(kNoThrow);
  if (ec)
    co_return std::nullopt;
  // A structured binding is not moved implicitly, hence the explicit move.
  co_return std::move(id);
}

void TaskQueue::add_backlog(std::deque<std::string> ids) {
  // A pop() already waiting on the channel does not notice these ids, so add them before the
  // consumer starts.
  std::lock_guard lock(backlog_mutex_);
  for (auto& id : ids)
    backlog_.push_back(std::move(id));
}

void TaskQueue::close() {
  channel_.close();
}

WakeSignal::WakeSignal(const asio::any_io_executor& executor) : channel_(executor, 1) {}

void WakeSignal::give() {
  // A full channel already holds a stored signal.
  channel_.try_send(boost::system::error_code{});
}

asio::awaitable<void> WakeSignal::wait() {
  auto [ec] = co_await channel_.async_receive(kNoThrow);
  (void)ec;
}

}  // namespace corvid
