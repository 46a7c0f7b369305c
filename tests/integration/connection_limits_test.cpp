// Idle connections against the real executable: one address holds at most 256 connections
// (more are closed as soon as they are accepted) and a connection's first request must come
// within the first-request deadline, while another address is served all along.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/server_probe.hpp"
#include "support/fault_tools.hpp"

namespace corvid::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPerAddress = 256;
constexpr const char* kOtherAddress = "127.0.0.2";

// One request for the page on a fresh connection from `source` (nullptr: 127.0.0.1); true
// when it is answered 200.
bool page_served(std::uint16_t port, const char* source = nullptr) {
  RawConnection connection(port, source);
  if (!connection.send(simple_request("GET", "/")))
    return false;
  return connection.receive(10s).starts_with("HTTP/1.1 200");
}

std::vector<std::unique_ptr<RawConnection>> hold_idle(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < count; ++i)
    held.push_back(std::make_unique<RawConnection>(port));
  return held;
}

// Until the condition holds or `timeout` passes: the server notices closed connections a
// little after the client closed them.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ConnectionLimits : public ServerTest {
 protected:
  void start_with_deadline(std::chrono::milliseconds deadline) {
    server_.emplace(
        start_server(dir_.path(), {"-c", "0"},
                     {{"CORVID_FIRST_REQUEST_TIMEOUT_MS", std::to_string(deadline.count())}}));
    port_ = server_->port;
  }
};

TEST_F(ConnectionLimits, OneAddressHoldsAtMostItsShareWhileOthersAreServed) {
  start_with_deadline(600s);  // the idle connections stay for the whole test
  auto held = hold_idle(port_, kPerAddress);
  // Accepted in order: once one more is refused, all the held ones have been counted.
  RawConnection refused(port_);
  EXPECT_TRUE(refused.wait_closed(5s)) << "the connection over the share stayed open";
  EXPECT_FALSE(page_served(port_));
  EXPECT_TRUE(page_served(port_, kOtherAddress));
  // The held connections are still open: the refusals closed none of them.
  EXPECT_EQ(held.front()->receive(100ms), "");
  EXPECT_FALSE(held.front()->closed());

  // A connection that goes gives its place back.
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return page_served(port_); }, 10s));
}

TEST_F(ConnectionLimits, AFirstRequestMustComeWithinTheDeadline) {
  constexpr auto kDeadline = 700ms;
  start_with_deadline(kDeadline);
  // A connection that sends its first request in time keeps the longer timeout of later
  // requests on the same connection.
  RawConnection kept(port_);
  const std::string keep_alive = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(kept.send(keep_alive));
  ASSERT_TRUE(kept.receive(10s).starts_with("HTTP/1.1 200"));

  const auto opened = Clock::now();
  auto held = hold_idle(port_, kPerAddress);
  EXPECT_TRUE(page_served(port_, kOtherAddress));
  // Every idle connection is closed at the deadline, not at once, and the address is served
  // again.
  for (auto& connection : held)
    ASSERT_TRUE(connection->wait_closed(10s));
  EXPECT_GE(Clock::now() - opened, kDeadline - 100ms);
  EXPECT_TRUE(eventually([&] { return page_served(port_); }, 10s));

  ASSERT_TRUE(kept.send(keep_alive));  // idle for longer than the deadline by now
  EXPECT_TRUE(kept.receive(10s).starts_with("HTTP/1.1 200"));
}

TEST_F(ConnectionLimits, WithoutTheTestSettingTheDeadlineIsTenSeconds) {
  start();
  RawConnection idle(port_);
  const auto opened = Clock::now();
  EXPECT_FALSE(idle.wait_closed(9s));
  EXPECT_TRUE(idle.wait_closed(5s));
  const auto waited = Clock::now() - opened;
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 14s);
}

}  // namespace
}  // namespace corvid::test
