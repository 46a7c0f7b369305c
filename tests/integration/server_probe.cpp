/*
 * Sends one hand-written request over loopback and parses one answer, and reads or writes the
 * server's SQLite file directly. An exchange is a chain of callbacks on an io_context of its own:
 * connect, write, read, then a one-byte read that finds out whether the server hung up. Running
 * that context drives the chain to its end, so callers see a blocking call, and a failed connect
 * or read leaves the result empty. The database functions each open a connection through Db and
 * close it before they return.
 */
#include "integration/server_probe.hpp"

#include <sqlite3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <stdexcept>

namespace corvid::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Names are stored in lower case, so `name` must be given that way. If a header came more than
// once this gives one of its values; use count() where that matters.
std::string RawResponse::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

// The operations are asynchronous because the deadline of a tcp_stream does not apply to blocking
// calls. The callbacks capture locals by reference, which holds because run() returns only after
// the last of them.
std::optional<RawResponse> http_exchange(std::uint16_t port, std::string_view request, bool head,
                                         std::chrono::milliseconds timeout,
                                         std::string_view source) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  // The socket has to be opened by hand before it can be bound to a source address; port 0 lets
  // the system pick a free one.
  if (!source.empty()) {
    stream.socket().open(asio::ip::tcp::v4());
    stream.socket().bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4(source), 0));
  }
  // One deadline covers connecting, writing and reading together, not each step anew.
  stream.expires_after(timeout);
  std::optional<RawResponse> result;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raised well above the parser's default, which would reject answers with large images.
  parser.body_limit(256 * 1024 * 1024);
  // Has to be set before reading starts: an answer to HEAD announces a length, and the parser
  // would wait for bytes that do not come.
  parser.skip(head);
  const std::string bytes(request);
  stream.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
      [&](boost::system::error_code ec) {
        // Returning without starting another operation ends the chain: run() has no work left and
        // the result stays nullopt. A failed read ends it in the same way.
        if (ec)
          return;
        asio::async_write(
            stream, asio::buffer(bytes), [&](boost::system::error_code ec2, std::size_t) {
              // A server may answer and close before it has read everything; read anyway.
              (void)ec2;
              http::async_read(
                  stream, buffer, parser, [&](boost::system::error_code ec3, std::size_t) {
                    if (ec3)
                      return;
                    RawResponse response;
                    const auto& message = parser.get();
                    response.status = message.result_int();
                    for (const auto& field : message) {
                      std::string name(field.name_string());
                      // The cast to unsigned char is needed because tolower is undefined for
                      // negative values, which a plain char can hold.
                      for (char& c : name)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                      response.headers.emplace(std::move(name), std::string(field.value()));
                    }
                    response.body = message.body();
                    result = std::move(response);
                    // Whether the server closes now: a read that ends with end of stream.
                    stream.expires_after(std::chrono::seconds(2));
                    auto probe = std::make_shared<char>();
                    stream.async_read_some(
                        asio::buffer(probe.get(), 1),
                        [&, probe](boost::system::error_code ec4, std::size_t n) {
                          // Counts as closed when the read fails without a byte, by end of stream
                          // or by a reset. Running into the deadline means that the connection was
                          // still open.
                          result->connection_closed = ec4 && n == 0 && ec4 != beast::error::timeout;
                        });
                  });
            });
      });
  io.run();
  return result;
}

// Each line in `extra` must bring its own "\r\n", since the text is inserted as it stands between
// the Host and Connection headers.
std::string simple_request(std::string_view method, std::string_view target,
                           std::string_view extra) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  text.append(extra);
  text.append("Connection: close\r\n\r\n");
  return text;
}

namespace {

// Owns one connection for the length of a scope. Statements must be finalized before it goes,
// because sqlite3_close refuses to close while one is open.
struct Db {
  explicit Db(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &handle) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + file.string());
    }
  }
  ~Db() { sqlite3_close(handle); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    // SQLite allocates the error text, so it is copied first and then released with sqlite3_free
    // before the throw.
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("SQL failed: " + text);
    }
  }
  sqlite3* handle = nullptr;
};

// An absent value becomes SQL NULL, which differs from an empty string. SQLITE_TRANSIENT makes
// SQLite take its own copy, so `value` may be a temporary.
void bind_optional(sqlite3_stmt* statement, int index, const std::optional<std::string>& value) {
  if (value) {
    sqlite3_bind_text(statement, index, value->data(), static_cast<int>(value->size()),
                      SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

}  // namespace

void seed_tasks(const std::filesystem::path& dir, const std::vector<SeedTask>& tasks) {
  Db db(dir / "corvid.db");
  db.exec(
      "CREATE TABLE IF NOT EXISTS tasks (id TEXT PRIMARY KEY, mode TEXT NOT NULL, prompt TEXT "
      "NOT NULL, resolution TEXT NOT NULL, aspect_ratio TEXT, ref_image TEXT, status TEXT NOT "
      "NULL, progress INTEGER NOT NULL DEFAULT 0, image TEXT, error TEXT, response_text TEXT, "
      "created_at INTEGER NOT NULL DEFAULT (strftime('%s', 'now')))");
  // One transaction for all rows spares a disk sync per insert, and a failure before COMMIT leaves
  // none of them behind, as closing the connection rolls back.
  db.exec("BEGIN");
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db.handle,
                     "INSERT INTO tasks (id, mode, prompt, resolution, aspect_ratio, ref_image, "
                     "status, progress, image, error, response_text, created_at) VALUES (?1, ?2, "
                     "?3, '2k', NULL, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                     -1, &statement, nullptr);
  for (const auto& task : tasks) {
    // A statement that has been stepped must be reset before it can be bound again. Old bindings
    // survive a reset, so all ten are set anew for each row.
    sqlite3_reset(statement);
    sqlite3_bind_text(statement, 1, task.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, task.mode.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 3, task.prompt.c_str(), -1, SQLITE_TRANSIENT);
    bind_optional(statement, 4, task.ref_image);
    sqlite3_bind_text(statement, 5, task.status.c_str(), -1, SQLITE_TRANSIENT);
    // Progress and error text are derived from the status, so a seeded row looks like one that
    // reached that state: completed means 100, and failed brings an error.
    sqlite3_bind_int(statement, 6, task.status == "completed" ? 100 : 0);
    bind_optional(statement, 7, task.image);
    bind_optional(statement, 8,
                  task.status == "failed" ? std::optional<std::string>("失败") : std::nullopt);
    bind_optional(statement, 9, task.response_text);
    sqlite3_bind_int64(statement, 10, task.created_at);
    if (sqlite3_step(statement) != SQLITE_DONE) {
      sqlite3_finalize(statement);
      throw std::runtime_error("seed insert failed");
    }
  }
  sqlite3_finalize(statement);
  db.exec("COMMIT");
}

// "01SEED" and 20 digits make 26 characters. The zero padding makes text order equal number order:
// 9 sorts before 10, which it would not without the padding.
std::string seed_id(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "01SEED%020d", n);
  return text;
}

std::vector<std::string> query_column(const std::filesystem::path& db_file, std::string_view sql) {
  Db db(db_file);
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> values;
  // The copy supplies the terminating zero that a string_view may lack; it lives until the call
  // ends, which is as long as SQLite needs the text.
  if (sqlite3_prepare_v2(db.handle, std::string(sql).c_str(), -1, &statement, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("bad query");
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement, 0);
    values.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(statement);
  return values;
}

}  // namespace corvid::test
