#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Tools of the fault, crash and hostile-client tests: a raw TCP connection to the server that
// sends exactly the bytes given (or nothing at all), a look at the server process's open file
// descriptors, and read-only views of a corvid.db.
namespace corvid::test {

// A blocking TCP connection to 127.0.0.1:port, from `source_address` (another loopback
// address such as "127.0.0.2", any port) when one is given. Closed (or reset) when it goes
// away.
class RawConnection {
 public:
  // Throws std::runtime_error when it cannot.
  explicit RawConnection(std::uint16_t port, const char* source_address = nullptr);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;
  ~RawConnection();

  // False when the connection no longer takes bytes.
  bool send(std::string_view bytes);
  // What arrives within `timeout` (until the first pause after some bytes); "" when nothing
  // came. Sets closed() when the peer ended the connection.
  std::string receive(std::chrono::milliseconds timeout);
  // Reads until the peer ends the connection; false when it is still open after `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);
  bool closed() const { return closed_; }
  // Ends the connection with a reset (RST) rather than an orderly close.
  void reset();
  // Makes the receive buffer small, so that a connection that is not read fills up soon.
  void shrink_receive_buffer(int bytes);
  // Sends a WebSocket upgrade request for /ws and reads the 101 answer; false when refused.
  bool upgrade(std::uint16_t port);

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// Open file descriptors of a process (its /proc/<pid>/fd entries); -1 when unreadable.
int open_descriptor_count(pid_t pid);

// A memory figure of /proc/<pid>/status ("VmRSS", "VmHWM", "VmSize"), in bytes; 0 when
// unreadable.
std::uint64_t memory_figure(pid_t pid, std::string_view name);

// "ok" when SQLite finds the file sound, else its findings (or "cannot open").
std::string integrity_check(const std::filesystem::path& db);

// Column 0 of every row of `sql` as text ("NULL" for null); throws std::runtime_error with
// SQLite's message when the query cannot run.
std::vector<std::string> store_column(const std::filesystem::path& db, const std::string& sql);

// Every row of tasks and saved_prompts as text, ordered by id: equal dumps, equal content.
std::string store_dump(const std::filesystem::path& db);

}  // namespace corvid::test
