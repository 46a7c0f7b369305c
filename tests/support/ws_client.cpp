/*
 * Gives tests a blocking WebSocket client built on asynchronous operations. There is no background
 * thread: each operation is started and the caller's thread then runs the I/O context until a
 * completion handler sets a flag or the time is up. A read that times out stays pending and is
 * picked up by the next read, so no message is lost. Once a read fails the connection counts as
 * ended, and later reads return nothing.
 */
#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <stdexcept>

namespace corvid::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The I/O context is declared first so that it is destroyed last, after the stream that uses it.
struct WsClient::Transport {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
};

WsClient WsClient::connect(std::uint16_t port, WsOptions options) {
  return WsClient(port, options);
}

WsClient::WsClient(std::uint16_t port, const WsOptions& options)
    : transport_(std::make_unique<Transport>()) {
  // Set once, this limit covers both the connect and the handshake. It is switched off at the end,
  // after which the timeouts given to each call apply.
  beast::get_lowest_layer(transport_->ws).expires_after(30s);
  bool connected = false;
  boost::system::error_code error;
  beast::get_lowest_layer(transport_->ws)
      .async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                     [&](boost::system::error_code ec) {
                       error = ec;
                       connected = true;
                     });
  run_until(connected, 30s);
  if (!connected || error)
    throw std::runtime_error("WebSocket client: connect failed: " + error.message());

  transport_->ws.read_message_max(options.read_message_max);
  // Sends each message as one frame instead of letting the stream split it.
  transport_->ws.auto_fragment(false);
  // The headers are copied into the decorator, which runs later, while the handshake request is
  // built. set replaces a field of the same name.
  transport_->ws.set_option(websocket::stream_base::decorator(
      [headers = options.headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers)
          request.set(name, value);
      }));
  const std::string host =
      options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host;
  bool handshaken = false;
  websocket::response_type response;
  transport_->ws.async_handshake(response, host, options.path, [&](boost::system::error_code ec) {
    error = ec;
    handshaken = true;
  });
  run_until(handshaken, 30s);
  if (!handshaken || error) {
    // When the server answers without upgrading, `response` holds that answer, so its status and
    // body can go into the message.
    throw std::runtime_error("WebSocket client: handshake failed (" +
                             std::to_string(response.result_int()) + " " + response.body() +
                             "): " + error.message());
  }
  beast::get_lowest_layer(transport_->ws).expires_never();
}

WsClient::~WsClient() {
  boost::system::error_code ignored;
  // Drops the connection without a closing handshake, which also cancels a read that is still
  // pending.
  beast::get_lowest_layer(transport_->ws).socket().close(ignored);
  // Lets the cancelled operations finish before their buffers go away.
  transport_->io.restart();
  transport_->io.run_for(1s);
}

// `done` is a reference to a flag that a handler sets while the context runs here. Any ready
// handler may run, so a pending read can complete while a write is being waited for. False leaves
// the operation pending, along with whatever its handler refers to.
bool WsClient::run_until(const bool& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  transport_->io.restart();
  while (!done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return false;
    transport_->io.run_one_for(deadline - now);
    // A context that runs out of work stops, and would then return at once from later runs until
    // it is restarted.
    if (transport_->io.stopped())
      transport_->io.restart();
  }
  return true;
}

void WsClient::write(std::string_view data, bool text, std::chrono::milliseconds timeout) {
  transport_->ws.text(text);
  bool done = false;
  boost::system::error_code error;
  // The data is not copied, and the handler refers to locals of this method, so the write must be
  // over before the method returns.
  transport_->ws.async_write(asio::buffer(data.data(), data.size()),
                             [&](boost::system::error_code ec, std::size_t) {
                               error = ec;
                               done = true;
                             });
  if (!run_until(done, timeout)) {
    // Closing the socket cancels the write, and the second run lets its handler finish while
    // `done` and `error` still exist. The connection cannot be used after this.
    beast::get_lowest_layer(transport_->ws).socket().close(error);
    run_until(done, 5s);
    throw std::runtime_error("WebSocket client: send timed out");
  }
  if (error)
    throw std::runtime_error("WebSocket client: send failed: " + error.message());
}

void WsClient::send_text(std::string_view text, std::chrono::milliseconds timeout) {
  write(text, true, timeout);
}

void WsClient::send_binary(std::string_view bytes, std::chrono::milliseconds timeout) {
  write(bytes, false, timeout);
}

void WsClient::send_json(const boost::json::object& message, std::chrono::milliseconds timeout) {
  send_text(boost::json::serialize(message), timeout);
}

void WsClient::send_raw(std::string_view bytes) {
  boost::system::error_code error;
  // Writes straight to the socket, past the WebSocket framing, so a test can send malformed
  // frames. The call blocks and has no timeout.
  asio::write(beast::get_lowest_layer(transport_->ws).socket(),
              asio::buffer(bytes.data(), bytes.size()), error);
  if (error)
    throw std::runtime_error("WebSocket client: raw send failed: " + error.message());
}

std::optional<WsMessage> WsClient::read(std::chrono::milliseconds timeout) {
  if (closed_)
    return std::nullopt;
  // The stream allows one read at a time, so after a timeout the next call waits for the same read
  // instead of starting another.
  if (!read_pending_) {
    read_pending_ = true;
    read_done_ = false;
    transport_->ws.async_read(transport_->buffer,
                              [this](boost::system::error_code ec, std::size_t) {
                                read_error_ = ec;
                                read_done_ = true;
                              });
  }
  if (!run_until(read_done_, timeout))
    return std::nullopt;
  read_pending_ = false;
  if (read_error_) {
    // Any read error ends the connection for this client, a normal close by the server included;
    // `end_reason_` keeps which one it was.
    closed_ = true;
    end_reason_ = read_error_;
    return std::nullopt;
  }
  WsMessage message{beast::buffers_to_string(transport_->buffer.data()), transport_->ws.got_text()};
  // The text has been copied out, and the buffer must be emptied because the next read appends to
  // it.
  transport_->buffer.consume(transport_->buffer.size());
  return message;
}

boost::json::object WsClient::read_json(std::chrono::milliseconds timeout) {
  auto message = read(timeout);
  if (!message) {
    // read() returns nullopt for both cases; `closed_` tells an ended connection from a timeout.
    throw std::runtime_error(closed_
                                 ? "WebSocket client: connection ended: " + end_reason_.message()
                                 : "WebSocket client: no message in time");
  }
  boost::system::error_code error;
  auto value = boost::json::parse(message->data, error);
  if (error || !value.is_object()) {
    throw std::runtime_error("WebSocket client: not a JSON object: " +
                             message->data.substr(0, 200));
  }
  return std::move(value.as_object());
}

boost::json::object WsClient::read_until(std::string_view type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("WebSocket client: no \"" + std::string(type) + "\" in time");
    }
    // Messages of other types are taken and dropped, so a later call cannot find them. They all
    // share one deadline: with 5 s in total, a message after 2 s leaves 3 s for the rest.
    auto message = read_json(left);
    if (const auto* found = message.if_contains("type");
        found && found->is_string() && found->as_string() == type) {
      return message;
    }
  }
}

WsClient::Greeting WsClient::read_greeting(std::chrono::milliseconds timeout) {
  Greeting greeting;
  // Takes exactly one message and throws if its type differs, so the order of the three calls
  // below is part of what is checked. The timeout applies to each message, not to the whole
  // greeting.
  auto expect = [&](std::string_view type) {
    auto message = read_json(timeout);
    const auto* found = message.if_contains("type");
    if (!found || !found->is_string() || found->as_string() != type) {
      throw std::runtime_error("WebSocket client: greeting expected \"" + std::string(type) +
                               "\", got " + boost::json::serialize(message).substr(0, 200));
    }
    return message;
  };
  greeting.task_list = expect("task_list");
  greeting.config = expect("config");
  greeting.stats = expect("stats");
  return greeting;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    // Messages that still arrive are discarded; what counts is the failing read that sets
    // `closed_`.
    read(left);
  }
  return true;
}

void WsClient::close() {
  if (closed_)
    return;
  bool done = false;
  transport_->ws.async_close(websocket::close_code::normal,
                             [&](boost::system::error_code) { done = true; });
  // The result of the closing handshake is ignored. `closed_` is set by a failing read, so
  // wait_closed has to follow.
  run_until(done, 2s);
  wait_closed(2s);
}

}  // namespace corvid::test
