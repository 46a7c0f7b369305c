// The broadcast channel's order: reserved places hold back what follows them until filled or
// abandoned, and a subscriber receives exactly what was placed after it subscribed.
#include "engine/broadcaster.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "message_recorder.hpp"

namespace corvid::test {
namespace {

std::vector<std::string> deleted_ids(MessageRecorder& recorder) {
  std::vector<std::string> ids;
  for (const auto& record : recorder.snapshot())
    ids.emplace_back(record.message.at("task_id").as_string());
  return ids;
}

TEST(Broadcaster, AReservedPlaceHoldsBackLaterMessagesUntilFilledOrAbandoned) {
  Broadcaster channel;
  auto early = std::make_shared<MessageRecorder>();
  channel.subscribe(early);
  channel.publish(TaskDeleted{"a"});
  auto list_place = channel.reserve();
  channel.publish(TaskDeleted{"c"});
  EXPECT_EQ(deleted_ids(*early), (std::vector<std::string>{"a"}));

  {
    auto abandoned = channel.reserve();
    channel.publish(TaskDeleted{"e"});
  }  // goes away unfilled, as when its maker threw: it must not block the channel
  auto late = std::make_shared<MessageRecorder>();
  channel.subscribe(late);  // after all of the above was placed
  channel.publish(TaskDeleted{"f"});
  EXPECT_EQ(deleted_ids(*early), (std::vector<std::string>{"a"}));

  list_place.fill(TaskDeleted{"b"});
  EXPECT_EQ(deleted_ids(*early), (std::vector<std::string>{"a", "b", "c", "e", "f"}));
  EXPECT_EQ(deleted_ids(*late), (std::vector<std::string>{"f"}));
}

TEST(Broadcaster, MessagesPlacedFromManyThreadsArriveOnceEachInPlacingOrder) {
  Broadcaster channel;
  auto recorder = std::make_shared<MessageRecorder>();
  channel.subscribe(recorder);
  std::mutex order_lock;  // stands for the lock of the change each message is about
  std::vector<std::string> placed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        {
          std::lock_guard lock(order_lock);
          placed.push_back(id);
          channel.place(TaskDeleted{id});
        }
        channel.drain();
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(deleted_ids(*recorder), placed);
}

}  // namespace
}  // namespace corvid::test
