/*
 * Gives fault tests an outside view of a server: a raw TCP client, figures from /proc and text
 * views of its SQLite file. A RawConnection owns one descriptor, -1 once given up, and a closed
 * flag that receiving sets and the waiting loops watch. The database functions each open a
 * short-lived connection through one helper type. They differ in how they report failure: by an
 * exception or by a placeholder in the returned text.
 */
#include "support/fault_tools.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace corvid::test {

RawConnection::RawConnection(std::uint16_t port, const char* source_address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    throw std::runtime_error("raw connection: no socket");
  if (source_address != nullptr) {
    // The port stays 0, so the system picks a free one and only the address is fixed.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    // Both failures close the descriptor by hand, because the destructor does not run when the
    // constructor throws.
    if (::inet_pton(AF_INET, source_address, &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error(std::string("raw connection: cannot bind ") + source_address);
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("raw connection: cannot connect");
  }
}

RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(other.fd_), closed_(other.closed_) {
  // Leaves the source without a descriptor, so that only one of the two objects closes it.
  other.fd_ = -1;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes writing to an ended connection return an error; otherwise SIGPIPE could
    // kill the test process. A call may take only part of the bytes: if 4 of 10 go out, the next
    // round sends the other 6.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string RawConnection::receive(std::chrono::milliseconds timeout) {
  std::string received;
  // The full timeout covers the wait for the first bytes; after each chunk the wait becomes 50 ms.
  // With a timeout of 500 ms and chunks at 300 and 320 ms, the call returns at about 370 ms.
  auto wait = timeout;
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    // A timeout and a poll error both return what has arrived so far and leave closed_ as it was.
    if (ready <= 0)
      return received;
    char buffer[64 * 1024];
    const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero is an orderly close, a negative size an error such as a reset; both count as the end of
    // the connection.
    if (size <= 0) {
      closed_ = true;
      return received;
    }
    received.append(buffer, static_cast<std::size_t>(size));
    wait = std::chrono::milliseconds(50);  // the rest of what was sent together
  }
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    // Worked out anew each round, since receive returns after a pause in the data, possibly long
    // before the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    // The bytes are dropped; only closed_ matters here.
    receive(left);
  }
  return true;
}

void RawConnection::reset() {
  // Lingering switched on with zero seconds makes close discard unsent data and send RST instead
  // of FIN.
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

void RawConnection::shrink_receive_buffer(int bytes) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool RawConnection::upgrade(std::uint16_t port) {
  const std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!send(request))
    return false;
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The header can arrive in pieces, so reading goes on until its blank line, the end of the
  // connection or the deadline. Whatever came in behind the header is dropped with answer.
  while (answer.find("\r\n\r\n") == std::string::npos && !closed_ &&
         std::chrono::steady_clock::now() < deadline) {
    answer += receive(std::chrono::milliseconds(500));
  }
  return answer.starts_with("HTTP/1.1 101");
}

int open_descriptor_count(pid_t pid) {
  std::error_code error;
  int count = 0;
  // The error_code forms keep a process that exits during the count from raising an exception; the
  // result is then -1, not a partial count.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

std::uint64_t memory_figure(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow the name directly, so a longer name with the same beginning does not
    // match. stoull skips the blanks and stops before the unit: "VmRSS:  2048 kB" gives 2048 *
    // 1024 = 2097152.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

namespace {

struct Database {
  explicit Database(const std::filesystem::path& file) {
    // Opened for writing although it only reads: a killed server can leave a hot journal,
    // which SQLite rolls back on the first read, as the restarted server would, and a read-only
    // connection cannot (SQLITE_READONLY_ROLLBACK).
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a handle even when opening fails, and it has to be closed.
      // Clearing db then keeps the destructor from closing it again and tells the callers that
      // there is no connection.
      sqlite3_close(db);
      db = nullptr;
      return;
    }
    // The running server writes the file meanwhile; its locks are waited for.
    sqlite3_busy_timeout(db, 10000);
  }
  ~Database() { sqlite3_close(db); }
  // Every row of `sql`, its columns joined by a unit separator, rows by a line feed.
  std::optional<std::string> rows(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
      return std::nullopt;
    std::string text;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      // The separator follows the last column too: a row of "a" and NULL becomes a, \x1f, <NULL>,
      // \x1f and then the line feed.
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* value = sqlite3_column_text(statement, i);
        text += value != nullptr ? reinterpret_cast<const char*>(value) : "<NULL>";
        text += '\x1f';
      }
      text += '\n';
    }
    sqlite3_finalize(statement);
    // Any other end means that a step failed midway, so the partial text is discarded.
    if (step != SQLITE_DONE)
      return std::nullopt;
    return text;
  }
  sqlite3* db = nullptr;
};

}  // namespace

std::string integrity_check(const std::filesystem::path& db) {
  Database database(db);
  auto result = database.rows("PRAGMA integrity_check");
  if (!result)
    return "cannot open";
  // A sound file yields "ok", \x1f and a line feed; the two are stripped from the end in that
  // order, which leaves "ok".
  if (!result->empty() && result->back() == '\n')
    result->pop_back();
  if (!result->empty() && result->back() == '\x1f')
    result->pop_back();
  return *result;
}

std::vector<std::string> store_column(const std::filesystem::path& db, const std::string& sql) {
  Database database(db);
  sqlite3_stmt* statement = nullptr;
  if (database.db == nullptr ||
      sqlite3_prepare_v2(database.db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error("query failed: " + std::string(database.db != nullptr
                                                                ? sqlite3_errmsg(database.db)
                                                                : "cannot open"));
  }
  std::vector<std::string> values;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement, 0);
    values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(statement);
  // sqlite3_finalize reports the failed step's error again, so the connection's message still
  // describes it here.
  if (step != SQLITE_DONE)
    throw std::runtime_error("query failed: " + std::string(sqlite3_errmsg(database.db)));
  return values;
}

std::string store_dump(const std::filesystem::path& db) {
  Database database(db);
  // The fixed order makes dumps comparable whatever order the rows were written in. The three
  // queries share no transaction, so a dump is one consistent state only while nothing writes.
  auto tasks = database.rows("SELECT * FROM tasks ORDER BY id");
  auto prompts = database.rows("SELECT * FROM saved_prompts ORDER BY id");
  auto schema = database.rows("SELECT sql FROM sqlite_master ORDER BY name");
  // A failed query leaves a placeholder instead of throwing, so a file without these tables can be
  // dumped too.
  return schema.value_or("<no schema>") + "--\n" + tasks.value_or("<no tasks>") + "--\n" +
         prompts.value_or("<no prompts>");
}

}  // namespace corvid::test
