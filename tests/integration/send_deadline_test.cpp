// Pages that do not take what is sent to them: every send has a deadline (shortened here with
// CORVID_SEND_TIMEOUT_MS), the greeting included, and the page is closed when it passes; a
// page is also closed once its unsent messages pass a byte bound (made small here with
// CORVID_MAX_QUEUED_BYTES), long before it is 128 messages behind.
#include <algorithm>
#include <boost/json.hpp>

#include "integration/server_probe.hpp"
#include "support/fault_tools.hpp"

namespace corvid::test {
namespace {

using Clock = std::chrono::steady_clock;

class SendDeadlineTest : public ServerTest {
 protected:
  void start_with_deadline(std::string milliseconds) {
    server_.emplace(start_server(dir_.path(), {"-c", "0"},
                                 {{"CORVID_SEND_TIMEOUT_MS", std::move(milliseconds)}}));
    port_ = server_->port;
  }
};

TEST_F(SendDeadlineTest, PagesThatNeverReadTheirGreetingAreClosedAndTheirMemoryReleased) {
  // Sixty tasks with 700 KB answer texts: each greeting's task list is about 42 MB, far more
  // than the connection's buffers take from a page that does not read. A sanitizer build,
  // which does not read the memory figures, makes them 18 MB (still four times what the
  // kernel buffers): seven greetings of 42 MB took a ThreadSanitizer build on two cores
  // longer than a page waits for its greeting.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::size_t kTextBytes = 300'000;
#else
  constexpr std::size_t kTextBytes = 700'000;
#endif
  std::vector<SeedTask> seeds;
  for (int i = 0; i < 60; ++i)
    seeds.push_back({.id = seed_id(i),
                     .status = "completed",
                     .response_text = std::string(kTextBytes, 'p'),
                     .created_at = 100 + i});
  seed_tasks(dir_.path(), seeds);
  start_with_deadline("3000");
  const pid_t pid = server_->process.pid();
  [[maybe_unused]] const std::uint64_t idle = memory_figure(pid, "VmRSS");

  constexpr int kPages = 6;
  std::vector<RawConnection> stalled;
  const auto opened = Clock::now();
  for (int i = 0; i < kPages; ++i) {
    stalled.emplace_back(port_);
    stalled.back().shrink_receive_buffer(4096);
    ASSERT_TRUE(stalled.back().upgrade(port_));
  }
  const int with_pages = open_descriptor_count(pid);
  // Meanwhile a page that reads is served, after the greetings the server is making.
  expect_fresh_greeting(30s);

  // Reading would take the greetings (slowly: what the server's kernel still holds trickles
  // through the small window), so the server's side is looked at: once the deadline has
  // passed, the connections are gone from the server. The memory they held is the most seen
  // meanwhile, since a slow machine may still be writing some greetings when others are held.
  [[maybe_unused]] std::uint64_t holding = 0;
  const auto wait_until = Clock::now() + 50s;
  while (open_descriptor_count(pid) > with_pages - kPages && Clock::now() < wait_until) {
    holding = std::max(holding, memory_figure(pid, "VmRSS"));
    std::this_thread::sleep_for(50ms);
  }
  const auto closed_after = Clock::now() - opened;
  EXPECT_LE(open_descriptor_count(pid), with_pages - kPages);
  EXPECT_GE(closed_after, 3000ms);
  // Well before the 60 s the server otherwise allows. The figure includes making the
  // greetings and the fresh page's own, which take a sanitizer build on a busy machine some
  // 25 s.
  EXPECT_LT(closed_after, 45s);
  expect_fresh_greeting(30s);

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The greetings' frames are given back. (The copies of the tasks they were written from
  // stay in the allocator's heap, so the figure does not go all the way back to idle; the
  // sanitizers keep freed memory in quarantine, so it is measured without them.)
  EXPECT_GT(holding, idle + kPages * 30'000'000ull) << "greetings were not held";
  const std::uint64_t after = memory_figure(pid, "VmRSS");
  EXPECT_GT(holding - std::min(holding, after), kPages * 30'000'000ull)
      << "idle " << idle << ", holding " << holding << ", after " << after;
#endif
}

// A page that stops reading while another saves large prompts: each prompt_saved goes to both.
// The messages are fewer than the 128 a page may be behind, so only the byte bound can close
// the stalled page; it holds every message when the bound is above all of them together.
struct ByteBoundCase {
  const char* name;
  std::size_t bound;
  bool closed;
};

void PrintTo(const ByteBoundCase& bound_case, std::ostream* out) {
  *out << bound_case.name;
}

class QueueByteBoundTest : public ServerTest,
                           public ::testing::WithParamInterface<ByteBoundCase> {};

TEST_P(QueueByteBoundTest, APageIsClosedOnlyOnceItsUnsentBytesPassTheBound) {
  constexpr int kMessages = 64;
  constexpr std::size_t kTextBytes = 1024 * 1024;
  // Every task list carries the answer text of this task.
  const std::string text(kTextBytes, 't');
  seed_tasks(dir_.path(),
             {{.id = seed_id(1), .status = "completed", .response_text = text, .created_at = 100}});
  server_.emplace(start_server(dir_.path(), {"-c", "0"},
                               {{"CORVID_MAX_QUEUED_BYTES", std::to_string(GetParam().bound)}}));
  port_ = server_->port;
  auto stalled = WsClient::connect(port_);
  auto reader = WsClient::connect(port_);
  stalled.read_greeting();
  reader.read_greeting();

  const auto text_of = [](const boost::json::value& list) {
    return list.at("tasks").at(0).at("response_text").as_string();
  };
  for (int i = 0; i < kMessages; ++i) {
    reader.send_json({{"type", "get_task_list"}, {"page", 1}});
    auto list = reader.read_json(30s);
    ASSERT_EQ(list.at("type").as_string(), "task_list");
    ASSERT_EQ(text_of(list), text);
  }
  EXPECT_FALSE(reader.closed());

  // What the stalled page's connection still holds is read now; the server has queued (or
  // dropped) every message once the reader has its own.
  int received = 0;
  while (auto message = stalled.read(30s)) {
    ASSERT_EQ(text_of(boost::json::parse(message->data)), text);
    if (++received == kMessages)
      break;
  }
  if (GetParam().closed) {
    EXPECT_TRUE(stalled.closed());
    EXPECT_LT(received, kMessages);
  } else {
    EXPECT_EQ(received, kMessages);
    EXPECT_FALSE(stalled.read(500ms).has_value());
    EXPECT_FALSE(stalled.closed());
  }
  expect_fresh_greeting();
}

// 64 MiB are sent to each page: the kernel's buffers of one connection take far less than
// the 56 MiB above the small bound.
INSTANTIATE_TEST_SUITE_P(
    Bounds, QueueByteBoundTest,
    ::testing::Values(ByteBoundCase{"SmallBoundPassed", 8 * 1024 * 1024, true},
                      ByteBoundCase{"BoundAboveEverything", 256 * 1024 * 1024, false}),
    [](const ::testing::TestParamInfo<ByteBoundCase>& info) { return info.param.name; });

}  // namespace
}  // namespace corvid::test
