// The HTTP face of the real executable: routes, methods, the CORS layer, the upgrade checks
// and the task image endpoint, driven over loopback with hand-written requests.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "integration/server_probe.hpp"

namespace corvid::test {
namespace {

namespace asio = boost::asio;

// Turns the nullopt of http_exchange into an exception, so a test stops with the start of its
// request in the message instead of reading an empty optional. For a HEAD request `head` must be
// true; otherwise the parser waits for the body that Content-Length announces.
RawResponse ask(std::uint16_t port, std::string_view request, bool head = false) {
  auto response = http_exchange(port, request, head);
  // The request is cut to 80 characters in the message because some requests can be very long;
  // substr accepts shorter ones unchanged.
  if (!response)
    throw std::runtime_error("no answer to: " + std::string(request.substr(0, 80)));
  return *response;
}

using HttpRoutesTest = ServerTest;

// The path is judged before the method: BREW on "/" is 405 because the path exists, while BREW on
// "/nowhere" is 404. Each row uses a connection of its own, since simple_request asks the server
// to close after the answer.
TEST_F(HttpRoutesTest, RoutesMethodsAndFallbackAllCarryCors) {
  start();
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view allow;  // expected allow header, "" when none
  };
  const Case cases[] = {
      {"GET", "/", 200, ""},
      {"GET", "/?from=bookmark", 200, ""},
      {"POST", "/", 405, "GET,HEAD"},
      {"PUT", "/ws", 405, "GET,HEAD"},
      {"DELETE", "/api/task_image/x", 405, "GET,HEAD"},
      {"BREW", "/", 405, "GET,HEAD"},  // an unknown method on a known path
      {"BREW", "/nowhere", 404, ""},
      {"GET", "/index.html", 404, ""},
      {"GET", "/ws/", 404, ""},
      {"GET", "/api/task_image/", 404, ""},
      {"GET", "/api/task_image/a/b", 404, ""},
      {"GET", "/api/task_image", 404, ""},
      {"POST", "/api/task_thumb/x", 405, "GET,HEAD"},
      {"GET", "/api/task_thumb/", 404, ""},
      {"GET", "/api/task_thumb/a/b", 404, ""},
      {"GET", "/api/task_thumbs/x", 404, ""},
      {"POST", "/nowhere", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const auto response = ask(port_, simple_request(c.method, c.target));
    EXPECT_EQ(response.status, c.status);
    expect_cors(response);
    // header() gives "" for an absent header, so the same comparison covers the 405 rows, which
    // must name the allowed methods, and the rows that must not carry the header.
    EXPECT_EQ(response.header("allow"), c.allow);
    if (c.status == 200) {
      EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
      EXPECT_NE(response.body.find("<html"), std::string::npos);
      EXPECT_EQ(response.count("cache-control"), 0u);
    } else {
      // A miss in the routing has an empty body. This differs from an image id that is well-formed
      // but unknown, where the endpoint itself answers "not found"; "/api/task_image/" and
      // "/api/task_image/a/b" must therefore not reach the endpoint.
      EXPECT_EQ(response.body, "");
    }
  }
}

// Checked in two ways: the parsed headers are compared with those of a GET, then the raw bytes are
// read to prove that no body was sent, which a parser told to skip the body could not notice.
TEST_F(HttpRoutesTest, HeadGivesTheHeadersOfGetWithoutBody) {
  start();
  const auto get = ask(port_, simple_request("GET", "/"));
  const auto head = ask(port_, simple_request("HEAD", "/"), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  // The length must be that of the GET body although none of it is sent, so the server has to
  // build or measure the page for HEAD too.
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  expect_cors(head);
  // Nothing follows the headers: a second request on the same connection is answered
  // cleanly (a body would have been taken for the next answer).
  const std::string two =
      "HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\nGET /nope HTTP/1.1\r\nHost: localhost\r\n"
      "Connection: close\r\n\r\n";
  // A bare socket is used because http_exchange stops after one answer, and here the bytes between
  // two answers matter.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
  asio::write(socket, asio::buffer(two));
  std::string all;
  boost::system::error_code ec;
  // Reads until the server closes, which the "Connection: close" of the second request brings
  // about. The error code receives the end of stream, which would otherwise be thrown.
  asio::read(socket, asio::dynamic_buffer(all), ec);
  const auto second = all.find("HTTP/1.1 404");
  ASSERT_NE(second, std::string::npos);
  // The 4 skips the blank line "\r\n\r\n" that ends the first headers, and 12 is the length of
  // "HTTP/1.1 404". Any body byte of the HEAD answer would shift this window and break the
  // comparison.
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4, 12), "HTTP/1.1 404");
}

// The preflight is answered ahead of the routing: "/nowhere" gets 200 here although a GET of it is
// 404. The headers are compared one by one because expect_cors also demands nosniff, which a
// preflight is not expected to carry.
TEST_F(HttpRoutesTest, OptionsIsAPreflightOnEveryPath) {
  start();
  for (std::string_view target : {"/", "/nowhere", "/ws", "/api/task_image/x"}) {
    SCOPED_TRACE(target);
    // The request asks for DELETE, a method these routes refuse with 405. The answer is still a
    // plain "*", so it does not depend on what the path allows.
    const auto response = ask(port_, simple_request("OPTIONS", target,
                                                    "Origin: http://elsewhere.example\r\n"
                                                    "Access-Control-Request-Method: DELETE\r\n"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.header("vary"), kVary);
    EXPECT_EQ(response.header("access-control-allow-methods"), "*");
    EXPECT_EQ(response.header("access-control-allow-headers"), "*");
    EXPECT_EQ(response.header("access-control-allow-origin"), "*");
    // An allow header would mean that the method check of a route had answered instead of the CORS
    // layer.
    EXPECT_EQ(response.count("allow"), 0u);
  }
}

// All three requests are written at once, before any answer is read. The server has to keep the
// unread rest of its input between requests and answer in order, and it may close only after the
// third.
TEST_F(HttpRoutesTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  const std::string requests =
      "GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "OPTIONS / HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /api/task_image/unknown HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
  asio::write(socket, asio::buffer(requests));
  std::string all;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(all), ec);
  // End of stream means an orderly close after the last answer; a reset would give another error
  // and could lose bytes already on their way.
  EXPECT_EQ(ec, asio::error::eof);
  std::vector<std::string> statuses;
  // Collects the status codes by scanning for "HTTP/1.1 ", which is 9 characters long, so the
  // three digits start at at + 9. Searching again from at + 1 finds the next answer and not the
  // same one.
  for (auto at = all.find("HTTP/1.1 "); at != std::string::npos;
       at = all.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(all.substr(at + 9, 3));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"404", "200", "404"}));
  // This body comes from the image endpoint, whereas "/nope" is answered with an empty one.
  // Finding it at the very end shows that the last answer belongs to the last request and arrived
  // whole.
  EXPECT_TRUE(all.ends_with("not found"));
}

// Each row breaks its own condition and every later one, so only the order of the checks
// decides which answer comes.
TEST_F(HttpRoutesTest, UpgradeRefusalsComeInTheirOrder) {
  start();
  const std::string good_key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  // The rows use HTTP/1.0, which cannot be upgraded, so the last row passes every header check and
  // still ends in 426. All of them carry "Origin: null", which is refused with 403 on a proper
  // upgrade; that no row gets 403 shows that the origin is looked at last.
  const std::vector<Case> cases = {
      {"head", "HEAD /ws HTTP/1.0\r\nOrigin: null\r\n\r\n", 405, "Request method must be `GET`"},
      {"no upgrade in connection",
       "GET /ws HTTP/1.0\r\nConnection: keep-alive\r\nUpgrade: h2c\r\nOrigin: null\r\n\r\n", 400,
       "Connection header did not include 'upgrade'"},
      {"upgrade not websocket",
       "GET /ws HTTP/1.0\r\nConnection: keep-alive, Upgrade\r\nUpgrade: h2c\r\n"
       "Sec-WebSocket-Version: 8\r\nOrigin: null\r\n\r\n",
       400, "`Upgrade` header did not include 'websocket'"},
      {"no key",
       "GET /ws HTTP/1.0\r\nConnection: UPGRADE\r\nUpgrade: WebSocket\r\n"
       "Sec-WebSocket-Version: 8\r\nOrigin: null\r\n\r\n",
       400, "`Sec-WebSocket-Key` header missing"},
      {"wrong version",
       "GET /ws HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\n" + good_key +
           "Sec-WebSocket-Version: 8\r\nOrigin: null\r\n\r\n",
       400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"cannot be upgraded",
       "GET /ws HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\n" + good_key +
           "Sec-WebSocket-Version: 13\r\nOrigin: null\r\n\r\n",
       426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = ask(port_, c.request, c.name == "head");
    EXPECT_EQ(response.status, c.status);
    // The answer to HEAD has no body to compare. The text in that row is what a body would have
    // said, and its 28 characters appear again as the content-length below.
    if (c.name != "head") {
      EXPECT_EQ(response.body, c.body);
    }
    expect_cors(response);
  }
  const auto head =
      ask(port_, "HEAD /ws HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("content-length"), "28");  // the length of the GET body, not sent
  // simple_request sends "Connection: close", so the header is present but lacks "upgrade"; an
  // ordinary GET of the socket path gets the same answer as the second row.
  const auto plain = ask(port_, simple_request("GET", "/ws"));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
}

// An upgrade is accepted when Origin is absent or names the same host and port as Host. CORS does
// not cover WebSockets, so this check is what keeps pages of other sites from opening a session.
TEST_F(HttpRoutesTest, UpgradeFromAnotherOriginIsRefused) {
  start();
  const std::string port = std::to_string(port_);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  struct Case {
    std::string host, origin;  // origin "" : no Origin header
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, "", 101},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 101},
      {"LocalHost:" + port, "http://localhost:" + port, 101},
      {"localhost", "http://localhost:80", 101},
      {"localhost:443", "https://localhost", 101},
      {"127.0.0.1:" + port, "http://evil.example", 403},
      {"127.0.0.1:" + port, "http://127.0.0.1:1" + port, 403},
      {"127.0.0.1:" + port, "https://127.0.0.1:" + port + ".evil.example", 403},
      {"127.0.0.1:" + port, "null", 403},
      {"localhost", "https://localhost:80", 403},
      {"", "http://127.0.0.1:" + port, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " <- " + c.origin);
    std::string request = upgrade;
    // An empty host leaves the header out altogether, which is a different case from sending
    // "Host:" with no value.
    if (!c.host.empty())
      request += "Host: " + c.host + "\r\n";
    if (!c.origin.empty())
      request += "Origin: " + c.origin + "\r\n";
    request += "\r\n";
    // A 101 has no body, and what follows its headers is WebSocket traffic, so the parser is told
    // to stop after the headers as it does for HEAD.
    auto response = http_exchange(port_, request, c.status == 101, std::chrono::seconds(3));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, c.status);
    if (c.status == 101) {
      // The accept value is computed from the key alone, and the key is fixed in the request
      // above, so all accepted rows share this one value.
      EXPECT_EQ(response->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      // The client offered no subprotocol, and a browser fails the handshake if the server names
      // one that was not offered.
      EXPECT_EQ(response->count("sec-websocket-protocol"), 0u);
    } else {
      EXPECT_EQ(response->header("content-type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(response->body.empty());
    }
  }
  // The client helper sends a matching Origin like a browser on the page would.
  auto page = WsClient::connect(port_, {.headers = {{"Origin", "http://127.0.0.1:" + port}}});
  page.read_greeting();
  // WsClient reports a refused handshake by throwing, so the exception stands for the 403 seen in
  // the table.
  EXPECT_THROW(WsClient::connect(port_, {.headers = {{"Origin", "http://evil.example"}}}),
               std::runtime_error);
}

// The type goes in exactly as given, so callers can pass odd capitals or parameters such as
// "text/plain;name=webp".
std::string data_url(std::string_view type, const std::vector<std::uint8_t>& bytes) {
  return "data:" + std::string(type) + ";base64," + base64_encode(bytes);
}

TEST_F(HttpRoutesTest, TaskImagesAreServedByTypeWithALongCacheLife) {
  // The bytes include zeros and end in one, so a body that is cut at a zero or handled as a C
  // string on its way would fail the comparison.
  const std::vector<std::uint8_t> webp = {'R', 'I', 'F', 'F', 0,   1,    2,
                                          3,   'W', 'E', 'B', 'P', 0xFF, 0x00};
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  const std::vector<std::uint8_t> jpeg_with_webp_in_base64 = {0xFF, 0xD8, 0xFF, 0xC1, 0xE6,
                                                              0xE9, 0xE0, 0x00, 0x10};
  // Guards the fixture: without "webp" in the encoded text, row 7 would pass even if the server
  // searched the whole URL for that word.
  ASSERT_NE(base64_encode(jpeg_with_webp_in_base64).find("webp"), std::string::npos);
  // The rows must be in the file before start(), as the server is to find them when it opens the
  // database. They cover good images, damaged ones and a task that has none.
  seed_tasks(
      dir_.path(),
      {
          {.id = seed_id(1),
           .status = "completed",
           .image = data_url("image/webp", webp),
           .created_at = 100},
          {.id = seed_id(2),
           .status = "completed",
           .image = data_url("image/jpeg", jpeg),
           .created_at = 101},
          {.id = seed_id(3),
           .status = "completed",
           .image = "data:image/webp;base64,AAA*",
           .created_at = 102},
          {.id = seed_id(4), .status = "completed", .image = "no comma at all", .created_at = 103},
          {.id = seed_id(5), .status = "queued", .created_at = 104},
          {.id = seed_id(6),
           .status = "completed",
           .image = "data:image/png;base64," + base64_encode(jpeg) + ",trailing",
           .created_at = 105},
          // A JPEG whose Base64 happens to contain "webp" ("/9j/webp4AAQ").
          {.id = seed_id(7),
           .status = "completed",
           .image = data_url("image/jpeg", jpeg_with_webp_in_base64),
           .created_at = 106},
          {.id = seed_id(8),
           .status = "completed",
           .image = data_url("text/plain;name=webp", jpeg),
           .created_at = 107},
          {.id = seed_id(9),
           .status = "completed",
           .image = data_url("IMAGE/WebP", webp),
           .created_at = 108},
      });
  start();
  struct Case {
    std::string id;
    int status;
    std::string type;
    std::vector<std::uint8_t> bytes;
  };
  // Two types can come out: image/webp when the label says so, and image/jpeg for anything else
  // that decodes. Row 6 is labelled image/png and row 8 text/plain, and both are served as JPEG.
  const std::vector<Case> cases = {
      {seed_id(1), 200, "image/webp", webp},
      {seed_id(2), 200, "image/jpeg", jpeg},
      {seed_id(6), 200, "image/jpeg", jpeg},  // second comma piece, not "webp": jpeg
      {seed_id(7), 200, "image/jpeg", jpeg_with_webp_in_base64},  // the label decides
      {seed_id(8), 200, "image/jpeg", jpeg},  // "webp" in a parameter is not the type
      {seed_id(9), 200, "image/webp", webp},  // media types ignore case
      {seed_id(3), 404, "", {}},              // damaged Base64
      {seed_id(4), 404, "", {}},              // not a data URL
      {seed_id(5), 404, "", {}},              // no image yet
      {"01UNKNOWN0000000000000000", 404, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto response = ask(port_, simple_request("GET", "/api/task_image/" + c.id));
    EXPECT_EQ(response.status, c.status);
    expect_cors(response);
    if (c.status == 200) {
      EXPECT_EQ(response.header("content-type"), c.type);
      // The lifetime is in seconds: 365 * 86400 = 31536000, one year. It goes with image answers
      // only; the HTML page is checked above to have no cache-control.
      EXPECT_EQ(response.header("cache-control"), "public, max-age=31536000, immutable");
      EXPECT_EQ(response.count("cache-control"), 1u);
      EXPECT_EQ(response.count("expires"), 0u);
      // Built from iterators so that zero bytes count as content; a string made from a plain
      // pointer would end at the first of them.
      EXPECT_EQ(response.body, std::string(c.bytes.begin(), c.bytes.end()));
    } else {
      EXPECT_EQ(response.body, "not found");
    }
  }
  // The length is that of the decoded image, 14 bytes here, and not the 20 characters of its
  // Base64 text in the database.
  const auto head = ask(port_, simple_request("HEAD", "/api/task_image/" + seed_id(1)), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "image/webp");
  EXPECT_EQ(head.header("content-length"), std::to_string(webp.size()));
}

// An id is percent-decoded, checked to be UTF-8 and then used as a plain value to look up.
// Whatever it contains, it either matches a stored id or does not.
TEST_F(HttpRoutesTest, HostileIdsChangeNothing) {
  seed_tasks(dir_.path(), {{.id = seed_id(1),
                            .status = "completed",
                            .image = data_url("image/webp", {1, 2, 3}),
                            .created_at = 100}});
  start();
  struct Case {
    std::string segment;
    int status;
  };
  // An encoded slash does not split the path: "..%2F..%2Fcorvid.db" is one segment and reaches the
  // endpoint as an id. "%ED%A0%80" is refused because it encodes a UTF-16 surrogate, which UTF-8
  // does not permit.
  const std::vector<Case> cases = {
      {"..%2F..%2Fcorvid.db", 404},
      {"..", 404},
      {"%2e%2e", 404},
      {"%22%27", 404},
      {"x'%20OR%20'1'='1", 404},
      {"x%27%3B%20DROP%20TABLE%20tasks%3B--", 404},
      {"%zz", 404},  // not an escape: taken literally
      {"100%", 404},
      {"%FF", 400},     // not UTF-8 once decoded
      {"%C0%AF", 400},  // an overlong "/"
      {"%ED%A0%80", 400},
      {"%E4%BD%A0", 404},  // valid UTF-8, no such task
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    const auto response = ask(port_, simple_request("GET", "/api/task_image/" + c.segment));
    EXPECT_EQ(response.status, c.status);
    expect_cors(response);
    if (c.status == 400) {
      EXPECT_TRUE(response.body.starts_with("Invalid URL: ")) << response.body;
    } else {
      // "not found" is the endpoint's own text, while the routing answers with an empty body. So
      // even ".." was taken as an id and not resolved into another path.
      EXPECT_EQ(response.body, "not found");
    }
  }
  EXPECT_EQ(ask(port_, simple_request("GET", "/api/task_image/" + seed_id(1))).status, 200);
  // The table still exists and holds exactly the seeded row, so none of the quoted SQL was
  // executed.
  EXPECT_EQ(query_column(db(), "SELECT id FROM tasks"), std::vector<std::string>{seed_id(1)});
}

// Broken or hostile requests are answered or dropped; after each one the server still greets
// a new page correctly.
TEST_F(HttpRoutesTest, BadRequestsLeaveTheServerHealthy) {
  start();
  struct Case {
    std::string name, request;
    int status;  // 0: the connection is closed without an answer
  };
  // The oversize body row announces 5000000 bytes but sends three, so the 413 has to come from the
  // declared length; a server that waited for the body would hang here.
  const std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.x\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"oversize header",
       "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n", 431},
      {"many headers",
       "GET / HTTP/1.1\r\nHost: localhost\r\n" +
           [] {
             std::string lines;
             // Each of these lines is short, but 2000 of them add up to about 22 kB, so the header
             // section is too large as a whole without any single long field.
             for (int i = 0; i < 2000; ++i)
               lines += "X-H" + std::to_string(i) + ": v\r\n";
             return lines;
           }() +
           "\r\n",
       431},
      {"oversize body", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000000\r\n\r\nabc",
       413},
      {"bad content length", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n",
       400},
      {"truncated", "GET / HTTP/1.1\r\nHost:", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    boost::system::error_code ec;
    // The server may answer and close while the request is still being written, so an error here
    // is kept in `ec` and the answer is read regardless.
    asio::write(socket, asio::buffer(c.request), ec);
    // Closes only the sending direction: the server sees its input end in the middle of a header,
    // while this side can still receive and notice any answer.
    if (c.status == 0)
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    std::string all;
    asio::read(socket, asio::dynamic_buffer(all), ec);  // to the server's close
    if (c.status == 0) {
      EXPECT_EQ(all, "");
    } else {
      EXPECT_TRUE(all.starts_with("HTTP/1.1 " + std::to_string(c.status))) << all.substr(0, 80);
      // These answers arise while the request is being parsed, before any route is chosen, and
      // must carry the CORS header as well. The raw text is searched, so the capitals matter here.
      EXPECT_NE(all.find("Access-Control-Allow-Origin: *"), std::string::npos);
    }
    expect_fresh_greeting();
  }
}

// Three kinds of connection, 100 of each: silent ones, ones stuck in the middle of their headers,
// and ones that upgraded and are being greeted. All stay open until the loop ends, so the server
// holds 300 at the same time.
TEST_F(HttpRoutesTest, HundredsOfConnectionsOpenedAndDroppedAtOnce) {
  start();
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> sockets;
  const std::string half_request = "GET / HTTP/1.1\r\nHost: localhost\r\n";
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    sockets.emplace_back(io);
    sockets.back().connect({asio::ip::make_address_v4("127.0.0.1"), port_});
    boost::system::error_code ec;
    if (i % 3 == 1)
      asio::write(sockets.back(), asio::buffer(half_request), ec);
    if (i % 3 == 2)
      asio::write(sockets.back(), asio::buffer(upgrade), ec);
  }
  // Dropped abruptly: a reset instead of an orderly close.
  for (auto& socket : sockets) {
    boost::system::error_code ec;
    // Lingering with a timeout of zero makes close() discard unsent data and send a reset, so the
    // server meets errors in its pending reads and writes instead of an end of stream.
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }
  sockets.clear();
  // Fifty complete WebSocket clients follow at once, held together so that they overlap. They
  // would fail to connect if the dropped connections still used up the server's capacity.
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 50; ++i)
    pages.push_back(std::make_unique<WsClient>(port_));
  pages.clear();
  expect_fresh_greeting();
  EXPECT_EQ(ask(port_, simple_request("GET", "/")).status, 200);
}

}  // namespace
}  // namespace corvid::test
