#include "engine/generation_worker.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <variant>

#include "core/console.hpp"
#include "engine/progress_ticker.hpp"
#include "engine/task_request.hpp"
#include "genapi/generation_client.hpp"
#include "genapi/http_client.hpp"

namespace corvid {

namespace asio = boost::asio;

namespace {

bool is_processing(const Task& task) {
  return task.status == TaskStatus::processing;
}

}  // namespace

GenerationWorker::GenerationWorker(std::string task_id, WorkerContext context)
    : task_id_(std::move(task_id)), context_(std::move(context)) {}

asio::awaitable<void> GenerationWorker::run() {
  End end = End::early;
  try {
    end = co_await carry_out();
  } catch (...) {
    // Nothing below throws by design; should something (memory) fail, the slot must still
    // come back or the scheduler would lose it for good.
    end = End::cancelled;
  }
  finish(end);
}

asio::awaitable<GenerationWorker::End> GenerationWorker::carry_out() {
  AppState& state = *context_.state;

  // The status check and the marking happen in one hold of the task-map lock, so no
  // cancellation can come between them.
  std::optional<Task> request_task;
  bool started = state.commit_task(
      task_id_, [](const Task& task) { return task.status == TaskStatus::queued; },
      [&](Task& task) {
        task.status = TaskStatus::processing;
        task.progress = kStartProgress;
        request_task = task;
      });
  if (!started)
    co_return End::early;

  {
    auto flags = state.cancel_flags.lock();
    if (auto it = flags->find(task_id_); it != flags->end())
      flag_ = it->second;
  }

  auto executor = co_await asio::this_coro::executor;
  auto ticker = ProgressTicker::start(executor, task_id_, context_.state, flag_);

  std::string api_url = *state.api_url.lock();
  std::string api_key = *state.api_key.lock();
  std::string body = build_request_body(generation_request_for(*request_task));
  request_task.reset();
  GenerationOutcome outcome = co_await call_generation_service(*context_.client, std::move(api_url),
                                                               std::move(api_key), std::move(body));

  ticker->stop();
  if (is_cancelled())
    co_return End::cancelled;

  bool stored = false;
  if (auto* failure = std::get_if<FailureOutcome>(&outcome)) {
    stored = state.commit_task(task_id_, is_processing, [&](Task& task) {
      task.status = TaskStatus::failed;
      task.error = std::move(failure->text);
    });
  } else if (auto* text = std::get_if<TextOutcome>(&outcome)) {
    stored = state.commit_task(task_id_, is_processing, [&](Task& task) {
      task.status = TaskStatus::completed;
      task.progress = kCompletedProgress;
      task.response_text = std::move(text->text);
    });
  } else {
    stored = co_await store_image(std::move(std::get<ImageOutcome>(outcome).base64));
  }
  // A task cancelled or deleted after the call returned took nothing, so the statistics
  // did not change either.
  co_return stored ? End::normal : End::cancelled;
}

asio::awaitable<bool> GenerationWorker::store_image(std::string answer_base64) {
  AppState& state = *context_.state;
  if (state.announce_progress(task_id_, kImageArrivedProgress) !=
      AppState::ProgressResult::updated) {
    co_return false;
  }
  ConvertedImage converted = co_await context_.conversions->convert(std::move(answer_base64));
  // A conversion of a large image takes a while; a cancellation meanwhile wins.
  if (is_cancelled())
    co_return false;
  bool stored = state.commit_task(
      task_id_, is_processing,
      [](Task& task) {
        task.status = TaskStatus::completed;
        task.progress = kCompletedProgress;
      },
      converted.data_url);
  if (stored && converted.error)
    console::print_error_line({"WebP 转换失败: ", *converted.error});
  co_return stored;
}

bool GenerationWorker::is_cancelled() const {
  return flag_ && flag_->cancelled.load();
}

void GenerationWorker::finish(End end) {
  AppState& state = *context_.state;
  {
    auto flags = state.cancel_flags.lock();
    flags->erase(task_id_);
  }
  if (end == End::normal) {
    auto db = state.store.lock();
    state.publish(StatsMessage{db->count_completed()});
  }
  context_.running->fetch_sub(1);
  state.scheduler_wakeup.give();
}

}  // namespace corvid
