// Clients that misbehave: a page that stops reading, requests dripped a byte at a time, floods
// of connections held, dropped and reset. The server must keep serving everyone else.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <thread>
#include <vector>

#include "integration/server_probe.hpp"
#include "support/fault_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostileClients : public ::testing::Test {
 protected:
  void start() { server_.emplace(start_server(dir_.path(), {"-c", "0"})); }
  std::uint16_t port() const { return server_->port; }

  // A new page is greeted correctly and the page route answers, both well before the 60 s
  // after which the server itself lets a silent connection go (so a flood that starved the
  // others shows), with room for a sanitizer build on a busy machine.
  void expect_others_served(std::chrono::milliseconds within = 10s) {
    const auto begin = Clock::now();
    {
      WsClient page(port());
      const auto greeting = page.read_greeting(within);
      EXPECT_EQ(greeting.task_list.at("page").as_int64(), 1);
    }
    const auto response = http_exchange(port(), simple_request("GET", "/"), false, within);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_LT(Clock::now() - begin, within * 2);
  }

  TempDir dir_;
  std::optional<RunningServer> server_;
};

TEST_F(HostileClients, APageThatStopsReadingIsDroppedWhileOthersGetEverything) {
  // Sixty stored tasks with long prompts make every task list about a quarter megabyte.
  std::vector<SeedTask> seeds;
  for (int i = 0; i < 60; ++i)
    seeds.push_back({.id = seed_id(i), .prompt = std::string(4000, 'p'), .created_at = 100 + i});
  seed_tasks(dir_.path(), seeds);
  start();

  // Greeted, then never read again.
  WsClient stalled(port());
  stalled.read_greeting();
  WsClient reader(port());
  reader.read_greeting();

  constexpr int kLists = 250;
  const auto begin = Clock::now();
  for (int i = 1; i <= kLists; ++i) {
    reader.send_json({{"type", "get_task_list"}, {"page", i % 2 + 1}});
    const auto list = reader.read_until("task_list", 10s);
    ASSERT_EQ(list.at("page").as_int64(), i % 2 + 1);
  }
  const auto elapsed = Clock::now() - begin;
  EXPECT_LT(elapsed, 30s);
  expect_others_served();

  // The stalled page gets what was already on its way, then the server ends its connection.
  int received = 0;
  const auto deadline = Clock::now() + 20s;
  while (!stalled.closed() && Clock::now() < deadline)
    received += stalled.read(1s).has_value();
  EXPECT_TRUE(stalled.closed());
  EXPECT_LT(received, kLists);
  expect_others_served();
}

TEST_F(HostileClients, RequestsDrippedAByteAtATimeHoldUpNobody) {
  start();
  constexpr int kDrippers = 50;
  std::vector<RawConnection> drippers;
  for (int i = 0; i < kDrippers; ++i)
    drippers.emplace_back(port());
  // One more drips a whole (short) request and must still be answered.
  RawConnection complete(port());
  const std::string request = "GET / HTTP/1.0\r\n\r\n";

  std::atomic<bool> stop{false};
  std::thread drip([&] {
    const std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t byte = 0; byte < header.size() && !stop; ++byte) {
      for (auto& connection : drippers)
        connection.send(header.substr(byte, 1));
      for (int tick = 0; tick < 10 && !stop; ++tick)
        std::this_thread::sleep_for(100ms);
    }
  });
  for (const char c : request) {
    ASSERT_TRUE(complete.send(std::string(1, c)));
    std::this_thread::sleep_for(150ms);
    if (c == '\n')
      expect_others_served();
  }
  const std::string answer = complete.receive(5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200") || answer.starts_with("HTTP/1.1 200"))
      << answer.substr(0, 40);
  expect_others_served();
  // The drippers are still waiting for their headers to end: nobody answered them.
  for (auto& connection : drippers)
    EXPECT_EQ(connection.receive(0ms), "");
  stop = true;
  drip.join();
}

TEST_F(HostileClients, ConnectionFloodsLeaveNothingBehind) {
  start();
  const pid_t pid = server_->process.pid();
  expect_others_served();
  const int baseline = open_descriptor_count(pid);
  ASSERT_GT(baseline, 0);

  {
    // Opened and held, silent; from two addresses, as one address may hold at most 256.
    std::vector<RawConnection> held;
    for (int i = 0; i < 400; ++i)
      held.emplace_back(port(), i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
    for (int i = 0; i < 300; ++i) {  // opened and closed at once, or reset
      RawConnection dropped(port());
      if (i % 2 == 0)
        dropped.reset();
    }
    for (int i = 0; i < 100; ++i) {  // half a request, then gone
      RawConnection half(port());
      half.send("GET / HTTP/1.1\r\nHost: 12");
      if (i % 2 == 0)
        half.reset();
    }
    for (int i = 0; i < 100; ++i) {  // upgraded pages that vanish without a close frame
      RawConnection page(port());
      ASSERT_TRUE(page.upgrade(port()));
      if (i % 2 == 0)
        page.reset();
    }
    expect_others_served();
    // Broadcasts reach nobody of the vanished pages and do not trip over them.
    WsClient page(port());
    page.read_greeting();
    page.send_json({{"type", "get_prompts"}});
    page.read_until("prompt_list");
  }

  // Every connection of the floods is let go by the server as its client goes, long before
  // the 60 s request timeout would.
  const auto deadline = Clock::now() + 30s;
  int open = open_descriptor_count(pid);
  while (open > baseline + 5 && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    open = open_descriptor_count(pid);
  }
  EXPECT_LE(open, baseline + 5) << "baseline " << baseline;
  expect_others_served();
}

}  // namespace
}  // namespace corvid::test
