/*
 * Drives many WebSocket pages from one io_context thread. connect opens them in turn and starts a
 * read_loop on each, which passes frames to the handler until its read fails; send queues text
 * that write_front sends one message at a time. Both directions work on the same Page object,
 * whose address stays fixed while pages_ grows, since loops and write handlers hold references to
 * it.
 */
#include "load/page_fleet.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

// GCC 12 reports a mismatched operator delete on Asio's coroutine frames (its own allocator
// pairs them correctly).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvid::load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Awaits return the error as a value, so a lost connection ends read_loop in order instead of
// throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

struct PageFleet::Page {
  explicit Page(asio::io_context& io) : ws(io) {}
  std::size_t index = 0;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> outgoing;  // front: being written
  bool ended = false;
  std::string end_reason;
};

PageFleet::PageFleet(asio::io_context& io, std::uint16_t port, FrameHandler handler)
    : io_(io), port_(port), handler_(std::move(handler)) {}

PageFleet::~PageFleet() = default;

asio::awaitable<void> PageFleet::connect(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto page = std::make_unique<Page>(io_);
    page->index = pages_.size();
    auto& lowest = beast::get_lowest_layer(page->ws);
    lowest.expires_after(std::chrono::seconds(30));
    // The server takes at most 256 connections from one address, and a fleet may hold more:
    // its pages come from four loopback addresses in turn.
    const std::string source = "127.0.0." + std::to_string(2 + page->index % 4);
    lowest.socket().open(tcp::v4());
    // Page 5 gives 2 + 5 % 4 = 3 as the last number of its address; port 0 lets the system choose
    // a free one.
    lowest.socket().bind(tcp::endpoint(asio::ip::make_address_v4(source), 0));
    auto [connect_error] = co_await lowest.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), kNoThrow);
    if (connect_error)
      throw std::runtime_error("page cannot connect: " + connect_error.message());
    page->ws.read_message_max(256 * 1024 * 1024);
    page->ws.auto_fragment(false);
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    auto [handshake_error] = co_await page->ws.async_handshake(host, "/ws", kNoThrow);
    if (handshake_error)
      throw std::runtime_error("page handshake failed: " + handshake_error.message());
    // The 30 s covered connecting and the handshake; left in place, the deadline would also cut
    // off later reads.
    lowest.expires_never();
    Page& ref = *page;
    pages_.push_back(std::move(page));
    asio::co_spawn(io_, read_loop(ref), asio::detached);
  }
}

asio::awaitable<void> PageFleet::read_loop(Page& page) {
  for (;;) {
    auto [error, size] = co_await page.ws.async_read(page.buffer, kNoThrow);
    if (error) {
      page.ended = true;
      page.end_reason = error.message();
      co_return;
    }
    const auto arrival = Clock::now();
    const auto data = page.buffer.cdata();
    handler_(page.index, std::string_view(static_cast<const char*>(data.data()), data.size()),
             arrival);
    // The view handed out ends here, so the handler must copy what it keeps. Without this the next
    // frame would be appended to this one.
    page.buffer.consume(page.buffer.size());
  }
}

void PageFleet::send(std::size_t index, std::string text) {
  Page& page = *pages_.at(index);
  if (page.ended)
    return;
  page.outgoing.push_back(std::move(text));
  // A length of 1 means no write was running. Of three quick sends the first starts writing and
  // the other two wait for its handler.
  if (page.outgoing.size() == 1)
    write_front(page);
}

void PageFleet::write_front(Page& page) {
  page.ws.text(true);
  // The front text must stay queued until the handler runs, as the write reads from it.
  page.ws.async_write(asio::buffer(page.outgoing.front()),
                      [this, &page](boost::system::error_code error, std::size_t) {
                        if (error) {
                          page.outgoing.clear();
                          return;
                        }
                        page.outgoing.pop_front();
                        if (!page.outgoing.empty())
                          write_front(page);
                      });
}

// close() alone does not set this; the pending read must first fail on the io_context.
bool PageFleet::ended(std::size_t page) const {
  return pages_.at(page)->ended;
}

std::string PageFleet::end_reason(std::size_t page) const {
  return pages_.at(page)->end_reason;
}

std::size_t PageFleet::unsent(std::size_t page) const {
  return pages_.at(page)->outgoing.size();
}

void PageFleet::close(std::size_t page) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(pages_.at(page)->ws).socket().close(ignored);
}

void PageFleet::close_all() {
  for (std::size_t page = 0; page < pages_.size(); ++page)
    close(page);
}

}  // namespace corvid::load
