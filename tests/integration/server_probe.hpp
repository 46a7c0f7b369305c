#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Helpers of the server tests: raw HTTP exchanges (bytes exactly as written, so malformed
// requests can be sent) and rows written straight into a corvid.db before the server starts.
namespace corvid::test {

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool connection_closed = false;  // the server closed the connection after this answer

  std::size_t count(std::string_view name) const { return headers.count(std::string(name)); }
  // The value of a header that must be present once; "" when it is absent.
  std::string header(std::string_view name) const;
};

// Sends `request` to 127.0.0.1:port and reads one answer (for HEAD pass `head`: no body
// follows the headers). nullopt when no answer comes (the connection is closed first or the
// timeout passes). `source`, when given, is the loopback address the connection comes from
// ("127.3.0.9"; anything in 127.0.0.0/8).
std::optional<RawResponse> http_exchange(
    std::uint16_t port, std::string_view request, bool head = false,
    std::chrono::milliseconds timeout = std::chrono::seconds(10), std::string_view source = {});

// "GET /x HTTP/1.1" with a Host header and `extra` header lines, closing the connection.
std::string simple_request(std::string_view method, std::string_view target,
                           std::string_view extra = {});

struct SeedTask {
  std::string id;
  std::string status = "queued";
  std::string mode = "txt2img";
  std::string prompt = "seed";
  std::optional<std::string> image = {};      // the stored data URL
  std::optional<std::string> ref_image = {};  // the stored JSON array text
  std::optional<std::string> response_text = {};
  std::int64_t created_at = 0;  // seconds since the epoch
};

// Creates corvid.db in `dir` with the task tables and these rows (before the server starts).
void seed_tasks(const std::filesystem::path& dir, const std::vector<SeedTask>& tasks);

// A ULID-shaped id whose order follows `n` (26 characters).
std::string seed_id(int n);

// Runs one SQL query on the file and returns column 0 of every row as text ("NULL" for null).
std::vector<std::string> query_column(const std::filesystem::path& db, std::string_view sql);

}  // namespace corvid::test

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"

namespace corvid::test {

inline constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// The cross-origin headers every answer but a preflight carries, once each, and nosniff.
inline void expect_cors(const RawResponse& response) {
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(response.header("access-control-allow-origin"), "*");
  EXPECT_EQ(response.count("access-control-allow-origin"), 1u);
  EXPECT_EQ(response.count("vary"), 1u);
  EXPECT_EQ(response.header("vary"), kVary);
}

// A real corvidpaint in a fresh directory; by default started with "-c 0" so that added tasks
// stay queued.
class ServerTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {"-c", "0"}) {
    server_.emplace(start_server(dir_.path(), std::move(args)));
    port_ = server_->port;
  }
  std::filesystem::path db() const { return dir_ / "corvid.db"; }
  // A new page's greeting is complete and well-formed: the server is still healthy.
  void expect_fresh_greeting(std::chrono::milliseconds timeout = 10s) {
    auto page = WsClient::connect(port_);
    auto greeting = page.read_greeting(timeout);
    EXPECT_EQ(greeting.task_list.at("page").as_int64(), 1);
  }

  TempDir dir_;
  std::optional<RunningServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace corvid::test
