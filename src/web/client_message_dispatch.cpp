#include "web/client_message_dispatch.hpp"

#include <utility>
#include <variant>

namespace corvid {

namespace {

namespace asio = boost::asio;
using Asker = const BroadcastSubscriber*;

// One handler per message kind, each a coroutine of its own that takes its message as a
// parameter (so the message lives in the handler's frame) and makes one call of the engine.
// Only add_task can wait. Values with destructors are built without braced lists in these
// bodies: g++ 12 coroutines (src/README.md).

Task task_from(AddTask request) {
  Task task;
  task.mode = request.mode;
  task.prompt = std::move(request.prompt);
  task.resolution = std::move(request.resolution);
  task.aspect_ratio = std::move(request.aspect_ratio);
  if (request.ref_images)
    task.ref_images = std::make_shared<const ImageList>(std::move(*request.ref_images));
  return task;
}

asio::awaitable<void> handle(ServerContext& context, AddTask request, Asker) {
  // The registry keeps only the number of the references; a task whose row cannot be saved
  // has been announced failed. The add is named before the co_await: g++ 12 coroutines.
  auto adding = context.state->add_task(task_from(std::move(request)));
  (void)co_await std::move(adding);
}

asio::awaitable<void> handle(ServerContext& context, CancelTask request, Asker) {
  (void)context.state->registry.cancel(request.task_id);  // unknown or final: nothing to do
  co_return;
}

// The decoded image and the thumbnail (and the memory of a thumbnail that failed) of a task.
void forget_images(ServerContext& context, const std::string& id) {
  context.images->erase(id);
  context.thumbnails->erase(id);
  context.failed_thumbnails.erase(id);
  if (context.state->thumbnail_file)
    context.state->thumbnail_file->erase(id);
}

asio::awaitable<void> handle(ServerContext& context, DeleteTask request, Asker) {
  // Forgotten after the registry no longer holds the task, so no load or job can put them
  // back, and before task_deleted goes out, so a page told of the deletion no longer gets
  // them. An unknown id publishes nothing.
  (void)context.state->registry.remove(request.task_id,
                                       [&] { forget_images(context, request.task_id); });
  co_return;
}

asio::awaitable<void> handle(ServerContext& context, GetTaskList request, Asker asker) {
  const std::uint32_t page = request.page.value_or(1) == 0 ? 1 : request.page.value_or(1);
  if (!request.filtered()) {
    context.state->registry.publish_page(page, kTaskPageSize);
    co_return;
  }
  TaskFilter filter;
  filter.query = std::move(request.query);
  filter.status = request.status;
  context.state->registry.publish_filtered_page(page, kTaskPageSize, std::move(filter), asker);
}

asio::awaitable<void> handle(ServerContext& context, SavePrompt request, Asker) {
  context.state->prompts.save(std::move(request.prompt));
  co_return;
}

asio::awaitable<void> handle(ServerContext& context, DeletePrompt request, Asker) {
  context.state->prompts.remove(request.prompt_id);
  co_return;
}

asio::awaitable<void> handle(ServerContext& context, GetPrompts, Asker) {
  context.state->prompts.publish_list();
  co_return;
}

asio::awaitable<void> handle(ServerContext& context, UpdateConfig request, Asker asker) {
  context.state->config.update(request, asker);
  co_return;
}

}  // namespace

asio::awaitable<void> dispatch_client_message(ServerContext& context, ClientMessage& message,
                                              const BroadcastSubscriber* asker) {
  return std::visit([&](auto& kind) { return handle(context, std::move(kind), asker); }, message);
}

}  // namespace corvid
