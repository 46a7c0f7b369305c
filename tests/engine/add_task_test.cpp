// Adding a task as a page asks for it, on a real store file whose insert of one prompt is
// refused by a trigger: a saved task is announced and queued once, a refused one is announced
// failed and neither kept nor queued.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>

#include "engine/app_state.hpp"
#include "message_recorder.hpp"
#include "store/store_fixture.hpp"

namespace corvid::test {
namespace {

namespace asio = boost::asio;

class AddTaskTest : public StoreTest {
 protected:
  void SetUp() override {
    TaskStore store = open_store();
    ASSERT_EQ(raw().exec("CREATE TRIGGER refuse BEFORE INSERT ON tasks WHEN NEW.prompt = 'lost' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              "");
    state_.emplace(io_.get_executor(), std::move(store), std::vector<Task>{}, RuntimeConfig{},
                   dir_ / "配置.env");
    state_->broadcaster.subscribe(page_);
  }

  // Runs the coroutine on this thread to its end.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto result = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.restart();
    io_.run();
    return result.get();
  }

  std::optional<std::string> add(std::string prompt) {
    Task task = queued_task("");
    task.prompt = std::move(prompt);
    return run(state_->add_task(std::move(task)));
  }

  asio::io_context io_;
  std::optional<AppState> state_;
  std::shared_ptr<MessageRecorder> page_ = std::make_shared<MessageRecorder>();
};

TEST_F(AddTaskTest, ASavedTaskIsQueuedOnceAndARefusedOneIsAnnouncedFailed) {
  const std::optional<std::string> kept = add("kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 26u);
  EXPECT_FALSE(add("lost"));

  const auto sent = page_->snapshot();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].message.at("type"), "task_added");
  EXPECT_EQ(task_of(sent[0]).at("id").as_string(), *kept);
  EXPECT_EQ(status_of(sent[0]), "queued");
  EXPECT_EQ(sent[1].message.at("type"), "task_added");
  EXPECT_EQ(task_of(sent[1]).at("prompt"), "lost");
  EXPECT_EQ(status_of(sent[1]), "failed");
  EXPECT_EQ(task_of(sent[1]).at("error").as_string(), std::string(kSaveFailedPrefix) + "refused");

  EXPECT_EQ(state_->registry.creation_order(), std::vector<std::string>{*kept});
  EXPECT_EQ(raw().text("SELECT count(*) FROM tasks"), "1");
  // A marker pushed afterwards comes right after the one queued id.
  ASSERT_TRUE(run(state_->task_queue.push("marker")));
  EXPECT_EQ(run(state_->task_queue.pop()), kept);
  EXPECT_EQ(run(state_->task_queue.pop()), "marker");
}

}  // namespace
}  // namespace corvid::test
