#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>

#include "engine/broadcaster.hpp"
#include "web/http_types.hpp"
#include "web/server_context.hpp"

namespace corvid {

// One page's WebSocket connection: the greeting (first task page, config, stats) to this page
// alone, then every broadcast, while the page's messages are carried out one at a time.
//
// Everything runs on the connection's strand. Broadcasts arrive through deliver() on any
// thread and are only queued here; the queue holds shared frames, so a 10 MB result is sent to
// every page from the same bytes. A page that falls more than kMaxBehind messages behind is
// disconnected: it reconnects and is greeted with the current state, rather than silently
// missing updates.
class WebSession : public BroadcastSubscriber, public std::enable_shared_from_this<WebSession> {
 public:
  static constexpr std::size_t kMaxBehind = 128;
  static constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;
  static constexpr std::size_t kWriteBufferBytes = 128 * 1024;

  WebSession(boost::beast::tcp_stream stream, std::shared_ptr<ServerContext> context);

  // Completes the upgrade of `request` (already checked) and serves the page until its
  // connection ends. A failed handshake ends it silently.
  boost::asio::awaitable<void> run(HttpRequest& request);

  void deliver(const SharedFrame& frame) override;

 private:
  boost::asio::awaitable<void> greet();
  boost::asio::awaitable<void> send_direct(const SharedFrame& frame);
  boost::asio::awaitable<void> read_messages();
  void enqueue(SharedFrame frame);
  void write_front();
  void on_written(boost::system::error_code ec);
  void drop_connection();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::shared_ptr<ServerContext> context_;
  std::deque<SharedFrame> outgoing_;  // front: being written
  bool dropped_ = false;
};

}  // namespace corvid
