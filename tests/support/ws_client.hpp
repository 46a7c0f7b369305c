#pragma once

#include <boost/json/object.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A real WebSocket client (Beast, client role: masked frames) for tests, on 127.0.0.1.
//
//   auto page = corvid::test::WsClient::connect(server.port);
//   auto greeting = page.read_greeting();            // task_list, config, stats
//   page.send_json({{"type", "get_prompts"}});
//   auto list = page.read_until("prompt_list");      // skips other messages
//   EXPECT_FALSE(page.read(300ms).has_value());      // nothing more (the read stays pending)
//
// Every call runs the client's own io_context on the calling thread until the operation ends
// or its timeout passes, so there is no background thread. A read that times out stays
// pending and is continued by the next read, so "no message within 300 ms" can be checked
// without spoiling the connection. Failures to connect or to send throw std::runtime_error.
// The connection itself (Beast's stream and its io_context) is kept out of this header, which
// most test files include: the stream's templates are then compiled once, in ws_client.cpp.
namespace corvid::test {

using namespace std::chrono_literals;

struct WsOptions {
  std::string path = "/ws";
  std::string host = {};  // the Host header; empty: "127.0.0.1:<port>"
  std::vector<std::pair<std::string, std::string>> headers = {};  // added to the upgrade request
  std::size_t read_message_max = 256 * 1024 * 1024;
};

struct WsMessage {
  std::string data;
  bool text = true;
};

class WsClient {
 public:
  static WsClient connect(std::uint16_t port, WsOptions options = {});
  // The same, for holding many clients (std::make_unique<WsClient>(port)).
  explicit WsClient(std::uint16_t port, const WsOptions& options = {});

  WsClient(WsClient&&) = delete;
  ~WsClient();

  void send_text(std::string_view text, std::chrono::milliseconds timeout = 30s);
  void send_binary(std::string_view bytes, std::chrono::milliseconds timeout = 30s);
  void send_json(const boost::json::object& message, std::chrono::milliseconds timeout = 30s);
  // Writes bytes straight to the TCP connection, past the WebSocket layer (e.g. a hand-made
  // unmasked frame).
  void send_raw(std::string_view bytes);

  // The next message; nullopt when none came within the timeout or the connection ended
  // (see closed()).
  std::optional<WsMessage> read(std::chrono::milliseconds timeout = 10s);
  // The next text message parsed as a JSON object; throws when none comes or it is not one.
  boost::json::object read_json(std::chrono::milliseconds timeout = 10s);
  // Reads until a message whose "type" is `type`; the others are passed over. Throws when the
  // connection ends or the timeout passes first.
  boost::json::object read_until(std::string_view type, std::chrono::milliseconds timeout = 10s);
  // The three greeting messages, checked to be task_list, config and stats in this order.
  struct Greeting {
    boost::json::object task_list, config, stats;
  };
  Greeting read_greeting(std::chrono::milliseconds timeout = 10s);

  // Whether the connection has ended (a close frame, end of stream or an error was read).
  bool closed() const { return closed_; }
  // Reads and discards until the connection ends; false when it is still open at the timeout.
  bool wait_closed(std::chrono::milliseconds timeout = 10s);
  // The error that ended the connection, if it has ended.
  boost::system::error_code end_reason() const { return end_reason_; }

  // Starts a close handshake and waits briefly for it.
  void close();

 private:
  // Runs the io_context until `done` or the timeout; false on timeout.
  bool run_until(const bool& done, std::chrono::milliseconds timeout);
  void write(std::string_view data, bool text, std::chrono::milliseconds timeout);

  struct Transport;  // the io_context, the WebSocket stream and its read buffer
  std::unique_ptr<Transport> transport_;
  bool read_pending_ = false;
  bool read_done_ = false;
  boost::system::error_code read_error_;
  bool closed_ = false;
  boost::system::error_code end_reason_;
};

}  // namespace corvid::test
