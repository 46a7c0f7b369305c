#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Many pages on one io_context: each is a real WebSocket client (Beast, masked frames) on
// 127.0.0.1 that reads without pause and hands every frame, with the moment it arrived, to one
// handler. Sending queues the text and writes it in order. Everything runs on the io_context's
// one thread, so the handler needs no lock.
namespace corvid::load {

using Clock = std::chrono::steady_clock;

class PageFleet {
 public:
  using FrameHandler =
      std::function<void(std::size_t page, std::string_view frame, Clock::time_point arrival)>;

  PageFleet(boost::asio::io_context& io, std::uint16_t port, FrameHandler handler);
  ~PageFleet();

  // Opens `count` more pages, one after the other, and starts reading on each as soon as its
  // handshake is done. Throws std::runtime_error when a page cannot connect.
  boost::asio::awaitable<void> connect(std::size_t count);

  void send(std::size_t page, std::string text);
  std::size_t size() const { return pages_.size(); }
  bool ended(std::size_t page) const;
  std::string end_reason(std::size_t page) const;
  // Frames still queued or being written by this page.
  std::size_t unsent(std::size_t page) const;
  // Closes this page's socket, as a tab that goes away: its read then ends (ended() turns true
  // with the reason the read saw) and frames still queued are dropped. Closing a page that has
  // already ended does no harm.
  void close(std::size_t page);
  void close_all();

 private:
  struct Page;
  boost::asio::awaitable<void> read_loop(Page& page);
  void write_front(Page& page);

  boost::asio::io_context& io_;
  std::uint16_t port_;
  FrameHandler handler_;
  std::vector<std::unique_ptr<Page>> pages_;
};

}  // namespace corvid::load
