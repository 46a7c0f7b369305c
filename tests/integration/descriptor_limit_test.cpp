// Out of file descriptors: the server raises its soft limit to the hard one at start-up, and
// an accept loop that runs out anyway backs off instead of spinning, and recovers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fault_tools.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace corvid::test {
namespace {

constexpr int kIdleConnections = 1100;
constexpr rlim_t kSoftLimit = 1024;

// This test process holds every idle connection itself, so it needs more than 1,024 too.
rlim_t raise_own_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

// The server under `prlimit --nofile=soft:hard`, as `ulimit -n` would start it.
struct LimitedServer {
  ChildProcess process;
  std::uint16_t port = 0;
};

LimitedServer start_limited(const TempDir& dir, rlim_t soft, rlim_t hard) {
  auto process =
      ChildProcess::start({.working_dir = dir.path(),
                           .args = {"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard),
                                    CORVID_EXE, "-port", "0", "-c", "0"},
                           // The idle connections are to stay for the whole test.
                           .env = {{"CORVID_FIRST_REQUEST_TIMEOUT_MS", "600000"}},
                           .executable = "/usr/bin/prlimit"});
  const auto port = process.wait_for_port();
  if (!port)
    throw std::runtime_error("no access line: " + process.output(Stream::err));
  return LimitedServer{std::move(process), *port};
}

// The soft descriptor limit of a running process, from /proc/<pid>/limits.
std::string soft_descriptor_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(14));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return "";
}

// CPU time (user and system) the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i)
    fields >> field;  // fields 3..13
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return user + system;
}

// From 127.0.0.2 to 127.0.0.6 in turn: the server takes at most 256 connections from one
// address, and these are to take more than a thousand descriptors.
std::vector<std::unique_ptr<RawConnection>> hold_idle(std::uint16_t port, int count) {
  const char* const sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < count; ++i)
    held.push_back(std::make_unique<RawConnection>(port, sources[i % std::size(sources)]));
  return held;
}

TEST(DescriptorLimit, AFreshPageIsGreetedWhileManyIdleConnectionsAreHeld) {
  const rlim_t hard = raise_own_limit();
  if (hard < kIdleConnections + 200)
    GTEST_SKIP() << "the hard descriptor limit (" << hard << ") is too low for this test";
  TempDir dir;
  auto server = start_limited(dir, kSoftLimit, hard);
  EXPECT_EQ(soft_descriptor_limit(server.process.pid()), std::to_string(hard));

  const auto held = hold_idle(server.port, kIdleConnections);
  auto page = WsClient::connect(server.port);
  EXPECT_EQ(page.read_greeting().task_list.at("page").as_int64(), 1);
  EXPECT_GT(open_descriptor_count(server.process.pid()), kIdleConnections);
}

TEST(DescriptorLimit, AnAcceptLoopOutOfDescriptorsBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks built beside AddressSanitizer probe memory through a pipe;
  // in a process with no descriptor left that probe fails and they report a valid object as
  // broken, so a server at its limit cannot be run under them.
  GTEST_SKIP() << "a sanitizer runtime needs descriptors of its own";
#endif
  const rlim_t hard = raise_own_limit();
  if (hard < kIdleConnections + 200)
    GTEST_SKIP() << "the hard descriptor limit (" << hard << ") is too low for this test";
  TempDir dir;
  // Soft and hard alike: the start-up raise cannot help, the server runs out.
  auto server = start_limited(dir, kSoftLimit, kSoftLimit);
  auto held = hold_idle(server.port, kIdleConnections);
  // Until every descriptor is taken and the rest of the connections wait in the backlog.
  for (int i = 0; i < 100 && open_descriptor_count(server.process.pid()) < 1000; ++i)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);

  const pid_t pid = server.process.pid();
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(2s);
  const long used = cpu_ticks(pid) - before;
  // A loop retrying at once keeps a core busy (about 2 s of CPU here); the pause leaves it idle.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 5) << used << " ticks in 2 s";
  const std::string errors = server.process.output(Stream::err);
  std::size_t lines = 0;
  for (std::size_t at = errors.find("接受连接失败: "); at != std::string::npos;
       at = errors.find("接受连接失败: ", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << errors;
  EXPECT_LE(lines, 4u) << errors;  // at most once per second

  // Descriptors come back as idle connections leave: waiting and new pages are served.
  held.resize(kIdleConnections - 300);
  auto page = WsClient::connect(server.port);
  EXPECT_EQ(page.read_greeting(30s).task_list.at("page").as_int64(), 1);
}

}  // namespace
}  // namespace corvid::test
