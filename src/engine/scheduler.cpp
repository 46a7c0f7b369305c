#include "engine/scheduler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <string>

#include "core/console.hpp"
#include "engine/conversion_pool.hpp"
#include "engine/generation_worker.hpp"
#include "genapi/generation_client.hpp"
#include "genapi/http_client.hpp"

namespace corvid {

namespace asio = boost::asio;

namespace {

// Takes task ids strictly in queue order, one at a time, and starts a worker for each as
// soon as fewer runs are going than the live limit allows.
class TaskScheduler {
 public:
  TaskScheduler(asio::any_io_executor executor, std::shared_ptr<AppState> state,
                std::shared_ptr<ConversionPool> conversions)
      : executor_(std::move(executor)),
        state_(std::move(state)),
        conversions_(std::move(conversions)) {}

  asio::awaitable<void> run() {
    auto client = HttpClient::create(service_client_options());
    if (!client) {
      console::print_error_line("HTTP 客户端创建失败: ", client.error());
      co_return;
    }
    WorkerContext context{state_, std::move(*client), std::make_shared<RunningCount>(0),
                          conversions_};

    for (;;) {
      std::optional<std::string> id = co_await state_->task_queue.pop();
      if (!id)
        co_return;
      // The wake-up signal comes when a run ends and when the limit is changed; either way
      // the check simply runs again. A kept signal may make a wait return at once.
      while (context.running->load() >= state_->config.limit()) {
        co_await state_->scheduler_wakeup.wait();
      }
      context.running->fetch_add(1);
      asio::co_spawn(
          executor_,
          [worker = GenerationWorker(std::move(*id), context)]() mutable { return worker.run(); },
          asio::detached);
    }
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ConversionPool> conversions_;
};

}  // namespace

void start_scheduler(asio::io_context& io, std::shared_ptr<AppState> state,
                     std::shared_ptr<ConversionPool> conversions) {
  auto scheduler =
      std::make_shared<TaskScheduler>(io.get_executor(), std::move(state), std::move(conversions));
  asio::co_spawn(
      io, [scheduler]() { return scheduler->run(); }, asio::detached);
}

}  // namespace corvid
