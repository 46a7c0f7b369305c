/*
 * Runs a coroutine that sleeps, raises a number and hands it to the registry until a check tells
 * it to end. The coroutine holds a shared_ptr to its ticker, so the object outlives a caller that
 * drops its own. Other threads reach the loop through stopped_, guarded by stop_mutex_, and the
 * atomic flag.
 */
#include "engine/progress_ticker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvid {

namespace asio = boost::asio;

std::shared_ptr<ProgressTicker> ProgressTicker::start(const asio::any_io_executor& executor,
                                                      std::string task_id,
                                                      std::shared_ptr<AppState> state,
                                                      SharedCancelFlag flag) {
  auto ticker = std::make_shared<ProgressTicker>(executor, std::move(task_id), std::move(state),
                                                 std::move(flag));
  asio::co_spawn(
      ticker->strand_, [ticker]() { return ticker->run(); }, asio::detached);
  return ticker;
}

ProgressTicker::ProgressTicker(const asio::any_io_executor& executor, std::string task_id,
                               std::shared_ptr<AppState> state, SharedCancelFlag flag)
    : strand_(asio::make_strand(executor)),
      timer_(strand_),
      task_id_(std::move(task_id)),
      state_(std::move(state)),
      flag_(std::move(flag)) {}

void ProgressTicker::stop() {
  {
    // Set before the cancel is posted, so the woken loop finds it. If the timer has already
    // expired and the cancel has no effect, the loop's own check still ends it.
    std::lock_guard lock(stop_mutex_);
    stopped_ = true;
  }
  // The timer belongs to the strand; cancelling it there ends the sleep at once.
  asio::post(strand_, [self = shared_from_this()]() { self->timer_.cancel(); });
}

bool ProgressTicker::announce(std::uint8_t progress) {
  std::lock_guard lock(stop_mutex_);
  if (stopped_)
    return false;
  // Called under stop_mutex_, so the registry must never call back into stop() from here.
  return state_->registry.progress(task_id_, progress) !=
         TaskRegistry::ProgressResult::not_processing;
}

asio::awaitable<void> ProgressTicker::run() {
  std::uint8_t progress = kStartProgress;
  // Deadlines are counted from the start so the ticks do not drift by the time each takes.
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    deadline += kPeriod;
    timer_.expires_at(deadline);
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lock(stop_mutex_);
      if (stopped_)
        co_return;
    }
    if (ec)
      co_return;
    if (flag_ && flag_->cancelled.load())
      co_return;
    // From 70 one more step announces 75; later ticks only sleep and repeat the checks above.
    if (progress >= kCeiling)
      continue;
    progress += kStep;
    if (!announce(progress))
      co_return;
  }
}

}  // namespace corvid
