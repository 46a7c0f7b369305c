// Exact edges of the server's HTTP and WebSocket rules against the real executable: what the
// upgrade accepts beyond the refusal table, CORS on every kind of answer, HEAD lengths, the
// {id} segment's decoding, and prompt handlers on a store whose statements fail.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <boost/uuid/detail/sha1.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "integration/server_probe.hpp"

namespace corvid::test {
namespace {

namespace json = boost::json;

// Base64 of the SHA-1 of the key and the fixed GUID, computed here independently of the
// server's WebSocket library.
std::string expected_accept(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(input.data(), input.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  std::vector<std::uint8_t> bytes;
  for (const unsigned int word : digest) {
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return base64_encode(bytes);
}

using ServerEdgeCases = ServerTest;

// Whatever passes the refusal table (and the origin rule) is upgraded: the WebSocket library's
// own, stricter checks must not answer in its place. Every 101 carries the CORS headers.
TEST_F(ServerEdgeCases, UpgradeAcceptsWhatTheRefusalTableLetsThrough) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string sample_key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    std::string name, connection, upgrade, key, host;
  };
  const std::vector<Case> cases = {
      {"browser-like", "Upgrade", "websocket", sample_key, host},
      {"token list", "keep-alive, Upgrade", "WebSocket", sample_key, host},
      {"upgrade inside a longer word", "upgraded", "websocket", sample_key, host},
      {"no Host header", "Upgrade", "websocket", sample_key, ""},
      {"a key longer than 16 bytes of Base64", "Upgrade", "websocket",
       "bm90IGEgc2l4dGVlbiBieXRlIG5vbmNlIGF0IGFsbA==", host},
      {"a short key", "Upgrade", "websocket", "abc", host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = "GET /ws HTTP/1.1\r\n" + c.host + "Connection: " + c.connection +
                                "\r\nUpgrade: " + c.upgrade + "\r\nSec-WebSocket-Key: " + c.key +
                                "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    auto response = http_exchange(port_, request, true, std::chrono::seconds(5));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 101) << response->body;
    EXPECT_EQ(response->header("sec-websocket-accept"), expected_accept(c.key));
    EXPECT_EQ(response->count("sec-websocket-protocol"), 0u);
    EXPECT_EQ(response->count("sec-websocket-extensions"), 0u);
    expect_cors(*response);
  }
}

TEST_F(ServerEdgeCases, RefusedUpgradesAndHeadAnswersCarryCorsAndTheGetLength) {
  const std::vector<std::uint8_t> webp = {'R', 'I', 'F', 'F', 9, 'W', 'E', 'B', 'P'};
  seed_tasks(dir_.path(), {{.id = seed_id(1),
                            .status = "completed",
                            .image = "data:image/webp;base64," + base64_encode(webp),
                            .created_at = 10}});
  start();
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nConnection: Upgrade, close\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (std::string_view origin : {"http://elsewhere.example", "null"}) {
    SCOPED_TRACE(origin);
    auto refused = http_exchange(port_, upgrade + "Origin: " + std::string(origin) + "\r\n\r\n");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(refused->body.empty());
    expect_cors(*refused);
  }

  struct Case {
    std::string target;
    int status;
    std::string type;  // "" : no content-type
    std::size_t length;
  };
  const std::string invalid_url_body =
      http_exchange(port_, simple_request("GET", "/api/task_image/%FF"))->body;
  ASSERT_TRUE(invalid_url_body.starts_with("Invalid URL: "));
  const std::vector<Case> cases = {
      {"/nowhere", 404, "", 0},
      {"/api/task_image/" + seed_id(1), 200, "image/webp", webp.size()},
      {"/api/task_image/unknown", 404, "text/plain; charset=utf-8", 9},  // "not found"
      {"/api/task_image/%FF", 400, "text/plain; charset=utf-8", invalid_url_body.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto head = http_exchange(port_, simple_request("HEAD", c.target), true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->header("content-type"), c.type);
    EXPECT_EQ(head->header("content-length"), std::to_string(c.length));
    EXPECT_EQ(head->body, "");
    expect_cors(*head);
  }
}

// The header block of one answer exactly as sent (the order of the lines matters here).
std::string raw_headers(std::uint16_t port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(socket, asio::buffer(request));
  std::string all;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(all), ec);
  return all.substr(0, all.find("\r\n\r\n") + 2);
}

// The positions of the given header lines in the block; -1 for a line that is missing.
std::vector<long> line_positions(const std::string& block, const std::vector<std::string>& lines) {
  std::vector<long> positions;
  for (const auto& line : lines) {
    const auto at = block.find("\r\n" + line + "\r\n");
    positions.push_back(at == std::string::npos ? -1 : static_cast<long>(at));
  }
  return positions;
}

TEST_F(ServerEdgeCases, HeadersComeInTheirOrder) {
  seed_tasks(dir_.path(), {{.id = seed_id(1),
                            .status = "completed",
                            .image = "data:image/webp;base64,UklGRg==",
                            .created_at = 10}});
  start();
  struct Case {
    std::string request;
    std::vector<std::string> lines;  // in the order they must come
  };
  const std::vector<Case> cases = {
      {simple_request("GET", "/api/task_image/" + seed_id(1)),
       {"Content-Type: image/webp", "Cache-Control: public, max-age=31536000, immutable",
        "Access-Control-Allow-Origin: *",
        "Vary: origin, access-control-request-method, access-control-request-headers"}},
      {simple_request("OPTIONS", "/ws"),
       {"Vary: origin, access-control-request-method, access-control-request-headers",
        "Access-Control-Allow-Methods: *", "Access-Control-Allow-Headers: *",
        "Access-Control-Allow-Origin: *"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const std::string block = raw_headers(port_, c.request);
    const auto positions = line_positions(block, c.lines);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      EXPECT_GE(positions[i], 0) << c.lines[i] << " missing in\n" << block;
      if (i > 0) {
        EXPECT_LT(positions[i - 1], positions[i]) << c.lines[i] << " out of order in\n" << block;
      }
    }
  }
}

// The {id} segment is percent-decoded as a path segment: "%2F" is a "/" inside the id, "+"
// stays a plus sign (it means a space only in form data), "%20" is a space.
TEST_F(ServerEdgeCases, TheImageIdIsDecodedAsAPathSegment) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
  const std::string image = "data:image/jpeg;base64," + base64_encode(jpeg);
  seed_tasks(dir_.path(), {{.id = "a/b", .status = "completed", .image = image},
                           {.id = "x+y", .status = "completed", .image = image},
                           {.id = "p q", .status = "completed", .image = image},
                           {.id = "图", .status = "completed", .image = image}});
  start();
  struct Case {
    std::string segment;
    int status;
  };
  const std::vector<Case> cases = {
      {"a%2Fb", 200}, {"a%2fb", 200}, {"x+y", 200},       {"x%2By", 200},
      {"p%20q", 200}, {"p+q", 404},   {"%E5%9B%BE", 200}, {"a%2F", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    auto response = http_exchange(port_, simple_request("GET", "/api/task_image/" + c.segment));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response->header("content-type"), "image/jpeg");
      EXPECT_EQ(response->body, std::string(jpeg.begin(), jpeg.end()));
    } else {
      EXPECT_EQ(response->body, "not found");
    }
  }
}

// A saved_prompts table the statements cannot use: the insert still works, but created_at
// cannot be read back (so 0 is published) and the list cannot be prepared (so get_prompts
// publishes nothing at all).
TEST_F(ServerEdgeCases, PromptHandlersOnAStoreWhoseStatementsFail) {
  query_column(db(), "CREATE TABLE saved_prompts (id TEXT PRIMARY KEY, prompt TEXT NOT NULL)");
  start();
  auto page = WsClient::connect(port_);
  auto other = WsClient::connect(port_);
  page.read_greeting();
  other.read_greeting();
  page.send_json({{"type", "save_prompt"}, {"prompt", "留着\"它\"\n吧"}});
  for (WsClient* client : {&page, &other}) {
    auto saved = client->read_json();
    ASSERT_EQ(saved.at("type").as_string(), "prompt_saved");
    const auto& prompt = saved.at("prompt").as_object();
    EXPECT_EQ(prompt.at("prompt").as_string(), "留着\"它\"\n吧");
    EXPECT_EQ(prompt.at("created_at").as_int64(), 0);
  }
  EXPECT_EQ(query_column(db(), "SELECT prompt FROM saved_prompts"),
            std::vector<std::string>{"留着\"它\"\n吧"});

  page.send_json({{"type", "get_prompts"}});
  page.send_json({{"type", "delete_prompt"}, {"prompt_id", "marker"}});
  for (WsClient* client : {&page, &other}) {
    EXPECT_EQ(json::serialize(client->read_json()),
              R"({"type":"prompt_deleted","prompt_id":"marker"})");
  }
}

// The task_updated of a cancel carries the whole task as it was, reference images included,
// while later task lists read them back from the store.
TEST_F(ServerEdgeCases, CancelAnnouncesTheTaskWithItsReferenceImages) {
  start();
  auto page = WsClient::connect(port_);
  page.read_greeting();
  page.send_json({{"type", "add_task"},
                  {"mode", "img2img"},
                  {"prompt", "p"},
                  {"resolution", "1k"},
                  {"ref_images", json::array{"data:image/png;base64,QUJD"}}});
  const auto added = page.read_json().at("task").as_object();
  page.send_json({{"type", "cancel_task"}, {"task_id", added.at("id")}});
  auto updated = page.read_json();
  ASSERT_EQ(updated.at("type").as_string(), "task_updated");
  json::object expected = added;
  expected["status"] = "cancelled";
  EXPECT_EQ(updated.at("task").as_object(), expected);
  page.send_json({{"type", "get_task_list"}});
  auto list = page.read_json();
  ASSERT_EQ(list.at("type").as_string(), "task_list");
  EXPECT_EQ(list.at("tasks").as_array().at(0).as_object(), expected);
}

}  // namespace
}  // namespace corvid::test
