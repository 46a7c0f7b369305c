#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <vector>

#include "engine/broadcaster.hpp"
#include "web/responses.hpp"
#include "web/server_context.hpp"

namespace corvid {

// One page's WebSocket connection: the greeting (first task page, config, stats) to this page
// alone, then every broadcast, while the page's messages are carried out one at a time.
//
// The page is subscribed in the same hold of the registry lock as the snapshot of its first
// task page, so it receives every change made after what the greeting shows and none before.
// Broadcasts that arrive while the greeting is being made wait in the queue and go out after
// it.
//
// Everything runs on the connection's strand. Broadcasts arrive through deliver() on any
// thread and are only queued here; the queue holds shared frames, so a 10 MB result is sent to
// every page from the same bytes. A page is disconnected when it does not take a message
// within the send deadline (60 s, CORVID_SEND_TIMEOUT_MS for tests), greeting included, or
// when its queue of unsent messages grows beyond kMaxBehind messages or the context's byte
// bound (512 MiB, CORVID_MAX_QUEUED_BYTES for tests): it reconnects and is greeted with the
// current state, rather than silently missing updates or holding memory for ever.
class WebSession : public BroadcastSubscriber,
                   public SessionWatcher,
                   public std::enable_shared_from_this<WebSession> {
 public:
  static constexpr std::size_t kMaxBehind = 128;
  static constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;
  static constexpr std::size_t kWriteBufferBytes = 128 * 1024;

  WebSession(boost::beast::tcp_stream stream, std::shared_ptr<ServerContext> context);

  // Completes the upgrade of `request` (already checked) and serves the page until its
  // connection ends. A failed handshake ends it silently.
  boost::asio::awaitable<void> run(HttpRequest& request);

  void deliver(const SharedFrame& frame) override;
  // The login session ended: the connection is closed.
  void session_ended() override;

 private:
  boost::asio::awaitable<void> greet();
  boost::asio::awaitable<void> read_messages();
  void enqueue(SharedFrame frame);
  // Puts the greeting ahead of the broadcasts queued meanwhile and starts sending.
  void send_greeting(const std::vector<SharedFrame>& frames);
  bool over_limits() const;
  void write_front();
  void on_written(boost::system::error_code ec);
  void drop_connection();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::shared_ptr<ServerContext> context_;
  boost::asio::steady_timer send_timer_;  // the deadline of the write in flight
  std::deque<SharedFrame> outgoing_;      // front: being written once greeted_
  std::size_t queued_bytes_ = 0;          // of the frames in outgoing_
  std::uint64_t write_number_ = 0;        // tells a late deadline from the current one
  bool greeted_ = false;
  bool dropped_ = false;
};

}  // namespace corvid
