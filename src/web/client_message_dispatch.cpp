#include "web/client_message_dispatch.hpp"

#include "web/config_handler.hpp"
#include "web/prompt_handlers.hpp"
#include "web/task_handlers.hpp"

namespace corvid {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

boost::asio::awaitable<void> dispatch_client_message(ServerContext& context, ClientMessage& message,
                                                     const BroadcastSubscriber* asker) {
  AppState& state = *context.state;
  if (auto* request = std::get_if<AddTask>(&message)) {
    std::optional<std::string> id = add_task(state, context.ids, std::move(*request));
    if (!id)
      co_return;
    // A closed queue drops the id; the task stays queued in the registry. The push is named
    // before the co_await: g++ 12 coroutines (src/README.md).
    auto pushing = state.task_queue.push(std::move(*id));
    (void)co_await std::move(pushing);
    co_return;
  }
  std::visit(Overloaded{
                 [](const AddTask&) {},
                 [&](const CancelTask& m) { cancel_task(state, m); },
                 [&](const DeleteTask& m) {
                   delete_task(state, *context.images, *context.thumbnails,
                               context.failed_thumbnails, m);
                 },
                 [&](GetTaskList& m) { get_task_list(state, std::move(m), asker); },
                 [&](const SavePrompt& m) { save_prompt(state, context.ids, m); },
                 [&](const DeletePrompt& m) { delete_prompt(state, m); },
                 [&](const GetPrompts&) { get_prompts(state); },
                 [&](const UpdateConfig& m) { update_config(state, m, asker); },
             },
             message);
}

}  // namespace corvid
