#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/app_state.hpp"
#include "engine/conversion_pool.hpp"

namespace corvid {

class HttpClient;  // genapi/http_client.hpp

inline constexpr std::string_view kInternalErrorPrefix = "内部错误: ";

// Started workers that have not ended; the scheduler adds, each worker subtracts once.
using RunningCount = std::atomic<std::uint64_t>;

// What the scheduler hands every worker.
struct WorkerContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<RunningCount> running;
  std::shared_ptr<ConversionPool> conversions;
};

// Carries one task through one run: marks it processing, calls the service once while a
// ticker moves the progress, converts a returned image, stores the outcome, publishes the
// statistics and gives the slot back. A cancellation during the call ends the call's
// transfer at once, so the slot comes back without waiting for the service; a task cancelled
// before the outcome was stored keeps the state its cancellation gave it and nothing is
// published for it. A run that throws (memory)
// fails its task with "内部错误: {description}" and still gives its slot back.
class GenerationWorker {
 public:
  static constexpr std::uint8_t kImageArrivedProgress = 80;

  GenerationWorker(std::string task_id, WorkerContext context);

  // The whole run; the slot is given back exactly once whichever way it ends.
  boost::asio::awaitable<void> run();

 private:
  enum class End { normal, cancelled, early };

  // Starts the task, calls the service once and stores the outcome; tells how it ended.
  boost::asio::awaitable<End> generate();
  // After anything thrown in a run: the task fails with "内部错误: {description}".
  End fail_on_exception(std::string_view description);
  // Stores the outcome of the call; false when the task no longer took it (cancelled or
  // deleted meanwhile).
  boost::asio::awaitable<bool> store_image(std::string answer_base64);
  bool is_cancelled() const;
  // Keeps the thumbnail made with the conversion in the thumbnail file.
  void keep_thumbnail(SharedBytes thumbnail);
  void finish(End end);

  std::string task_id_;
  WorkerContext context_;
  SharedCancelFlag flag_;
};

}  // namespace corvid
