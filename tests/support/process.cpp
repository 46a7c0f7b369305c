/*
 * Runs a program as a child process with its standard output and standard error on pipes, and lets
 * a test wait for its lines, its port and its end. The calling thread forks, reaps and kills,
 * while a reader thread moves what arrives on the pipes into two buffers. They meet at one mutex
 * and one condition variable: the reader appends and notifies, and the waiting methods look at the
 * buffers again. The exit status is outside that lock, so calls that may reap the same child must
 * not overlap.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvid::test {

namespace {

using Clock = std::chrono::steady_clock;

// One pipe end the reader thread drains.
struct Output {
  int fd = -1;
  std::string bytes;      // everything received
  std::size_t taken = 0;  // how far next_line has consumed `bytes`
  bool ended = false;
};

// Builds NAME=value texts through a map, so an override replaces the inherited entry instead of
// standing beside it, and the last of two overrides with the same name wins.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // The first equals sign splits the entry: "A=b=c" becomes the name "A" with the value "b=c".
    // An entry without one is dropped.
    const auto equals = text.find('=');
    if (equals != std::string::npos)
      values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides)
    values[name] = value;
  std::vector<std::string> result;
  for (const auto& [name, value] : values)
    result.push_back(name + "=" + value);
  return result;
}

// The pointers lead into the strings of `texts`, so that vector must stay alive and unchanged
// until exec has used them. The closing null is the end mark execve needs.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts)
    result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Between fork and exec only async-signal-safe calls are allowed.
[[noreturn]] void exec_child(int out_fd, int err_fd, pid_t parent, const char* working_dir,
                             char* const* argv, char* const* envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after prctl. Comparing the parent's pid
  // afterwards catches one that died between fork and prctl.
  if (::getppid() != parent)
    ::_exit(127);  // the parent already went away
  const int null_fd = ::open("/dev/null", O_RDONLY);
  // The copies dup2 makes do not inherit close-on-exec, so descriptors 0, 1 and 2 survive execve
  // while the pipe's own descriptors close.
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    ::_exit(127);
  }
  // This comes after the dup2 calls so that a failure can be reported on the child's standard
  // error. A relative executable path is looked up from the new directory.
  if (::chdir(working_dir) != 0) {
    constexpr char kMessage[] = "test support: cannot enter the working directory\n";
    (void)!::write(2, kMessage, sizeof kMessage - 1);
    ::_exit(127);
  }
  ::execve(argv[0], argv, envp);
  constexpr char kMessage[] = "test support: cannot execute the program\n";
  (void)!::write(2, kMessage, sizeof kMessage - 1);
  ::_exit(127);
}

}  // namespace

// Lives on the heap behind a unique_ptr, so the reader's raw pointer to it stays valid when the
// ChildProcess is moved. The mutex guards `bytes`, `taken` and `ended` of both outputs.
struct ChildProcess::State {
  pid_t pid = -1;
  std::optional<int> exit_status;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::array<Output, 2> outputs;
  std::jthread reader;

  Output& output(Stream stream) { return outputs[stream == Stream::out ? 0 : 1]; }
  const Output& output(Stream stream) const { return outputs[stream == Stream::out ? 0 : 1]; }

  // Runs on the reader thread until both pipes have ended or a stop is requested. The lock is held
  // to list the open pipes and to store a result, but not during poll or read, so a silent child
  // does not block callers.
  void read_until_ended(const std::stop_token& stop) {
    std::array<char, 65536> buffer{};
    while (!stop.stop_requested()) {
      std::array<pollfd, 2> polled{};
      nfds_t count = 0;
      std::array<Output*, 2> owners{};
      {
        std::lock_guard lock(mutex);
        for (auto& out : outputs) {
          if (out.ended)
            continue;
          polled[count] = {.fd = out.fd, .events = POLLIN, .revents = 0};
          // Ended pipes are left out, so positions in `polled` need not match those in `outputs`;
          // `owners` keeps the link. With only standard error open, polled[0] belongs to
          // outputs[1].
          owners[count++] = &out;
        }
      }
      if (count == 0)
        return;
      // A short timeout so that a stop request is seen even if a grandchild holds a pipe.
      if (::poll(polled.data(), count, 100) <= 0)
        continue;
      for (nfds_t i = 0; i < count; ++i) {
        // The pipes are blocking, so reading one that poll did not report could hold up the other.
        if (polled[i].revents == 0)
          continue;
        const ssize_t got = ::read(polled[i].fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
          continue;
        std::lock_guard lock(mutex);
        if (got > 0) {
          owners[i]->bytes.append(buffer.data(), static_cast<std::size_t>(got));
        } else {
          // A read of 0 means that no process holds the write end any more; a read error is
          // treated as the end too.
          owners[i]->ended = true;
        }
        changed.notify_all();
      }
    }
  }

  // Reaps the child if it ended; true once it has.
  bool reap(int flags) {
    // The stored status means the pid has been given back to the system, so it is not waited for
    // again.
    if (exit_status)
      return true;
    int status = 0;
    pid_t result;
    do {
      result = ::waitpid(pid, &status, flags);
    } while (result < 0 && errno == EINTR);
    // With WNOHANG, waitpid returns 0 while the child still runs, which ends here as false.
    if (result != pid)
      return false;
    // An exit with status 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  ~State() {
    if (pid > 0 && !reap(WNOHANG)) {
      ::kill(pid, SIGKILL);
      reap(0);
    }
    // The reader is joined before the descriptors are closed, so it cannot poll or read a number
    // that has since been reused for another file.
    if (reader.joinable()) {
      reader.request_stop();
      reader.join();
    }
    for (auto& out : outputs) {
      if (out.fd >= 0)
        ::close(out.fd);
    }
  }
};

ChildProcess ChildProcess::start(ProcessOptions options) {
  // All that exec needs is built before the fork, because the child may not allocate memory
  // between fork and exec.
  std::vector<std::string> arguments{options.executable.string()};
  arguments.insert(arguments.end(), options.args.begin(), options.args.end());
  std::vector<std::string> environment = merged_environment(options.env);
  std::vector<char*> argv = pointers_to(arguments);
  std::vector<char*> envp = pointers_to(environment);
  const std::string working_dir = options.working_dir.string();

  // Index 0 is the read end and index 1 the write end. The parent closes its write ends after the
  // fork; otherwise the reader would never see the pipes end.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(out_pipe[1], err_pipe[1], parent, working_dir.c_str(), argv.data(), envp.data());
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  auto state = std::make_unique<State>();
  // The state takes the read ends before the fork's result is checked, so the throw below closes
  // them through ~State. `pid` is still -1 then, and nothing is killed.
  state->outputs[0].fd = out_pipe[0];
  state->outputs[1].fd = err_pipe[0];
  if (pid < 0)
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  state->pid = pid;
  // The reader starts last, once the descriptors it polls are in place.
  state->reader =
      std::jthread([raw = state.get()](std::stop_token stop) { raw->read_until_ended(stop); });
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because State is complete only in this file. Move assignment destroys the old
// state, which kills and reaps the child it held.
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const {
  return state_->pid;
}

std::optional<std::string> ChildProcess::next_line(Stream stream,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  Output& out = state_->output(stream);
  std::size_t end = std::string::npos;
  // The predicate runs at least once, even with a zero timeout, so `end` reflects the current
  // buffer. For "ab\ncd" it first finds 2, which returns "ab" and sets `taken` to 3; "cd" has to
  // wait for its line feed or the end of the stream.
  state_->changed.wait_for(lock, timeout, [&] {
    end = out.bytes.find('\n', out.taken);
    return end != std::string::npos || out.ended;
  });
  if (end == std::string::npos) {
    if (!out.ended || out.taken == out.bytes.size())
      return std::nullopt;
    end = out.bytes.size();  // the last line had no line feed
  }
  std::string line = out.bytes.substr(out.taken, end - out.taken);
  // The limit matters for a last line without a line feed, where end + 1 would point past the
  // buffer.
  out.taken = std::min(end + 1, out.bytes.size());
  return line;
}

std::optional<std::uint16_t> ChildProcess::wait_for_port(std::chrono::milliseconds timeout) {
  static constexpr std::string_view kPrefix = "  访问地址: http://localhost:";
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // One deadline covers all the lines, so a child that keeps printing other text cannot extend
    // the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms)
      return std::nullopt;
    const auto line = next_line(Stream::out, left);
    if (!line)
      return std::nullopt;
    if (!line->starts_with(kPrefix))
      continue;
    const std::string digits = line->substr(kPrefix.size());
    // A line with the prefix but no plain number behind it ends the search; later lines are not
    // tried.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoul(digits));
  }
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The child is checked before the clock, so a zero timeout still notices one that has already
  // ended.
  while (!state_->reap(WNOHANG)) {
    if (Clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  std::unique_lock lock(state_->mutex);
  // The exit can be noticed before the reader has stored the last output. Waiting for both ends
  // makes output() complete when a status is returned. If a grandchild keeps a pipe open past the
  // deadline the result is nullopt, but the status is kept for a later call.
  const bool drained = state_->changed.wait_until(
      lock, deadline, [&] { return state_->outputs[0].ended && state_->outputs[1].ended; });
  if (!drained)
    return std::nullopt;
  return state_->exit_status;
}

std::string ChildProcess::output(Stream stream) const {
  std::lock_guard lock(state_->mutex);
  return state_->output(stream).bytes;
}

bool ChildProcess::running() {
  return !state_->reap(WNOHANG);
}

void ChildProcess::kill() {
  // Reaping first keeps the signal from going to a pid that the system may have given to another
  // process.
  if (state_->reap(WNOHANG))
    return;
  ::kill(state_->pid, SIGKILL);
  state_->reap(0);
}

RunningServer start_server(const std::filesystem::path& working_dir, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env) {
  args.insert(args.begin(), {"-port", "0"});
  auto process = ChildProcess::start(
      {.working_dir = working_dir, .args = std::move(args), .env = std::move(env)});
  const auto port = process.wait_for_port();
  if (!port) {
    // Killing the child and then waiting gives the reader time to collect its last words before
    // they go into the message.
    process.kill();
    process.wait_exit(5s);
    throw std::runtime_error("corvidpaint did not start serving; stdout:\n" +
                             process.output(Stream::out) + "\nstderr:\n" +
                             process.output(Stream::err));
  }
  return RunningServer{std::move(process), *port};
}

}  // namespace corvid::test
