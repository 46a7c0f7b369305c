#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Running the real executable in a test.
//
//   corvid::test::TempDir dir;
//   auto server = corvid::test::start_server(dir.path());   // corvidpaint -port 0 in dir
//   ... connect to 127.0.0.1:server.port ...
//
//   auto p = corvid::test::ChildProcess::start({.working_dir = dir.path(), .args = {"-h"}});
//   EXPECT_EQ(p.wait_exit(), 0);
//   EXPECT_EQ(p.output(corvid::test::Stream::out), expected_text);
//
// The child's standard output and standard error are read continuously by a background
// thread, so a chatty child never blocks on a full pipe; everything it wrote stays
// available through output(). Standard input is /dev/null. The child is killed (SIGKILL)
// when the ChildProcess goes away, and also when the thread that started it ends (the
// kernel's parent-death signal), so a crashed or timed-out test leaves no server behind:
// start children from the test's own thread.
namespace corvid::test {

using namespace std::chrono_literals;

enum class Stream { out, err };

struct ProcessOptions {
  std::filesystem::path working_dir{};  // required: the child's working directory
  std::vector<std::string> args{};      // arguments after the program's name
  // Added to (or replacing entries of) the test process's own environment.
  std::vector<std::pair<std::string, std::string>> env{};
  std::filesystem::path executable = CORVID_EXE;
};

class ChildProcess {
 public:
  // Starts the executable; throws std::runtime_error when it cannot be started (a bad
  // working directory or executable makes the child exit with status 127 instead, with the
  // reason on its standard error).
  static ChildProcess start(ProcessOptions options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // kills and reaps the child if it still runs

  pid_t pid() const;

  // The next whole line of the stream (without its line feed), waiting up to `timeout`;
  // a last line without a line feed is returned once the stream ends. nullopt on timeout
  // or when the stream has ended and every line was taken.
  std::optional<std::string> next_line(Stream stream, std::chrono::milliseconds timeout = 30s);

  // Takes standard-output lines until the access line ("  访问地址: http://localhost:N")
  // and returns N; nullopt when the output ends or the timeout passes first.
  std::optional<std::uint16_t> wait_for_port(std::chrono::milliseconds timeout = 30s);

  // Waits for the child to end and for both streams to be read to their end. The exit
  // status (0..255), or 128 + the signal number when a signal ended it; nullopt on timeout
  // (the child keeps running).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);

  // Everything the stream has delivered so far, whether or not next_line took it.
  std::string output(Stream stream) const;

  // Whether the child has not ended yet (reaps it if it has).
  bool running();

  // SIGKILL, then waits for it; does nothing once the child has ended.
  void kill();

  struct State;

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A corvidpaint that started serving: its process and the port of its access line.
struct RunningServer {
  ChildProcess process;
  std::uint16_t port;
};

// Starts corvidpaint in `working_dir` with "-port 0" (the system picks a free port) followed
// by `args`, and waits for its access line. Throws std::runtime_error, with the child's
// standard error in the message, when it does not start serving in time.
RunningServer start_server(const std::filesystem::path& working_dir,
                           std::vector<std::string> args = {},
                           std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace corvid::test
