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

GenerationWorker::GenerationWorker(std::string task_id, WorkerContext context)
    : task_id_(std::move(task_id)), context_(std::move(context)) {}

asio::awaitable<void> GenerationWorker::run() {
  End end = End::early;
  try {
    end = co_await generate();
  } catch (const std::exception& error) {
    end = fail_on_exception(error.what());
  } catch (...) {
    end = fail_on_exception("unknown exception");
  }
  finish(end);
}

GenerationWorker::End GenerationWorker::fail_on_exception(std::string_view description) {
  // The slot must come back and the task must not stay processing for ever; a task that
  // was cancelled meanwhile stays as its cancellation left it.
  try {
    if (context_.state->registry.fail(task_id_,
                                      std::string(kInternalErrorPrefix) + std::string(description)))
      return End::normal;
  } catch (...) {
    // Out of memory again: the slot is still given back.
  }
  return End::cancelled;
}

asio::awaitable<GenerationWorker::End> GenerationWorker::generate() {
  AppState& state = *context_.state;

  // The status check and the marking happen in one hold of the registry lock, so no
  // cancellation can come between them.
  std::optional<TaskRegistry::StartedRun> started = state.registry.start(task_id_);
  if (!started)
    co_return End::early;
  flag_ = std::move(started->flag);
  // The registry holds no reference images; the run reads them from the store, once.
  if (started->task.mode == TaskMode::img2img && started->task.ref_count.value_or(0) > 0) {
    auto loaded = state.store.lock()->load_ref_images(task_id_);
    if (!loaded) {
      co_return state.registry.fail(task_id_, std::string(kInternalErrorPrefix) + loaded.error())
          ? End::normal
          : End::cancelled;
    }
    started->task.ref_images = std::move(*loaded);
  }

  auto executor = co_await asio::this_coro::executor;
  auto ticker = ProgressTicker::start(executor, task_id_, context_.state, flag_);

  // Read as one pair: a key is only ever sent to the address it was set with.
  ServiceAccess service = state.config.service();
  std::string body = build_request_body(generation_request_for(started->task));
  started.reset();
  // A cancellation ends the request itself; the outcome is then thrown away below.
  std::stop_token stop = flag_ ? flag_->stop.get_token() : std::stop_token();
  GenerationOutcome outcome = co_await call_generation_service(
      *context_.client, std::move(service.api_url), std::move(service.api_key), std::move(body),
      std::move(stop));

  ticker->stop();
  if (is_cancelled())
    co_return End::cancelled;

  bool stored = false;
  if (auto* failure = std::get_if<FailureOutcome>(&outcome)) {
    stored = state.registry.fail(task_id_, std::move(failure->text));
  } else if (auto* text = std::get_if<TextOutcome>(&outcome)) {
    stored = state.registry.complete_with_text(task_id_, std::move(text->text));
  } else {
    stored = co_await store_image(std::move(std::get<ImageOutcome>(outcome).base64));
  }
  // A task cancelled or deleted after the call returned took nothing, so the statistics
  // did not change either.
  co_return stored ? End::normal : End::cancelled;
}

asio::awaitable<bool> GenerationWorker::store_image(std::string answer_base64) {
  AppState& state = *context_.state;
  if (state.registry.progress(task_id_, kImageArrivedProgress) !=
      TaskRegistry::ProgressResult::updated) {
    co_return false;
  }
  ConvertedImage converted = co_await context_.conversions->convert(std::move(answer_base64));
  // A conversion of a large image takes a while; a cancellation meanwhile wins.
  if (is_cancelled())
    co_return false;
  bool stored = state.registry.complete_with_image(task_id_, converted.data_url);
  if (stored && converted.error)
    console::print_error_line("WebP 转换失败: ", *converted.error);
  if (stored && converted.thumbnail && state.thumbnail_file)
    keep_thumbnail(std::move(converted.thumbnail));
  co_return stored;
}

void GenerationWorker::keep_thumbnail(SharedBytes thumbnail) {
  // The file is written on a pool thread, never on a network thread; a request that comes
  // before it is written makes the thumbnail itself.
  context_.conversions->post([state = context_.state, id = task_id_, thumbnail] {
    state->thumbnail_file->save(id, *thumbnail, [&] { return state->registry.contains(id); });
  });
}

bool GenerationWorker::is_cancelled() const {
  return flag_ && flag_->cancelled.load();
}

void GenerationWorker::finish(End end) {
  AppState& state = *context_.state;
  state.registry.end_run(task_id_);
  if (end == End::normal)
    state.registry.publish_stats();
  context_.running->fetch_sub(1);
  state.scheduler_wakeup.give();
}

}  // namespace corvid
