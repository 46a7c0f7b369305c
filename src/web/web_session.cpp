#include "web/web_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "web/config_handler.hpp"
#include "web/cors_layer.hpp"
#include "web/message_dispatch.hpp"
#include "web/task_pages.hpp"
#include "web/task_stats.hpp"
#include "web/upgrade_check.hpp"

namespace corvid {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// A message buffer grown for one large add_task is given back afterwards.
constexpr std::size_t kKeptReadCapacity = 1024 * 1024;

// The greeting's reads (the first task page with its reference images from the store, and
// the statistics) take the registry and database locks; they run on the blocking pool so a
// network thread never waits for them.
asio::awaitable<SharedFrame> first_page_frame(AppState& state) {
  TaskPage first = list_task_page(state, 1, kTaskPageSize);
  co_return make_frame(TaskList{std::move(first.tasks), first.total, 1});
}

asio::awaitable<SharedFrame> stats_frame(AppState& state) {
  co_return make_frame(read_stats(state));
}
}  // namespace

WebSession::WebSession(beast::tcp_stream stream, std::shared_ptr<ServerContext> context)
    : ws_(std::move(stream)), context_(std::move(context)) {}

asio::awaitable<void> WebSession::run(HttpRequest& request) {
  // The HTTP read deadline no longer applies; the WebSocket layer has its own timeouts.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // The request passed check_upgrade; it is upgraded whatever the library itself would check.
  const std::string accept = websocket_accept(request[http::field::sec_websocket_key]);
  conform_to_library_handshake(request);
  ws_.set_option(websocket::stream_base::decorator([accept](websocket::response_type& response) {
    if (response.result() == http::status::switching_protocols)
      response.set(http::field::sec_websocket_accept, accept);
    cors::add_headers(response);
  }));
  // One limit for the message and each of its frames: an add_task with reference images
  // is often sent by a browser as one large frame.
  ws_.read_message_max(kMessageLimit);
  ws_.write_buffer_bytes(kWriteBufferBytes);
  // Each message goes out as one frame written straight from the shared bytes.
  ws_.auto_fragment(false);
  ws_.text(true);

  auto [accept_error] = co_await ws_.async_accept(request, kNoThrow);
  if (accept_error)
    co_return;

  co_await greet();
  auto& broadcaster = context_->state->broadcaster;
  broadcaster.subscribe(shared_from_this());
  co_await read_messages();
  broadcaster.unsubscribe(this);
  drop_connection();
}

void WebSession::deliver(const SharedFrame& frame) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), frame] { self->enqueue(frame); });
}

// g++ 12 mishandles temporaries with destructors inside a co_await expression (destroying
// them twice), so every value that crosses a co_await here is a named local first.
asio::awaitable<void> WebSession::greet() {
  AppState& state = *context_->state;
  auto listing =
      asio::co_spawn(context_->blocking_pool, first_page_frame(state), asio::use_awaitable);
  const SharedFrame list = co_await std::move(listing);
  const SharedFrame config = make_frame(live_config(state));
  co_await send_direct(list);
  co_await send_direct(config);
  // Counted only now, so the statistics are as fresh as the list the page just got.
  auto counting = asio::co_spawn(context_->blocking_pool, stats_frame(state), asio::use_awaitable);
  const SharedFrame stats = co_await std::move(counting);
  co_await send_direct(stats);
}

asio::awaitable<void> WebSession::send_direct(const SharedFrame& frame) {
  // A failed send of the greeting is not an end in itself; the reading side decides.
  auto [ec, written] = co_await ws_.async_write(asio::buffer(*frame), kNoThrow);
  (void)ec;
  (void)written;
}

asio::awaitable<void> WebSession::read_messages() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await ws_.async_read(buffer, kNoThrow);
    if (ec)
      co_return;
    if (ws_.got_text()) {
      const auto data = buffer.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (std::optional<ClientMessage> message = read_client_message(text)) {
        buffer.consume(buffer.size());
        // Handlers take the database and registry locks and write the database; run on the
        // connection's strand they would hold up this page's writes meanwhile, and a page
        // that sends many messages would fall behind its broadcasts and be dropped.
        auto handling = asio::co_spawn(context_->blocking_pool, carry_out(*context_, *message),
                                       asio::use_awaitable);
        co_await std::move(handling);
      }
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > kKeptReadCapacity)
      buffer.shrink_to_fit();
  }
}

void WebSession::enqueue(SharedFrame frame) {
  if (dropped_)
    return;
  outgoing_.push_back(std::move(frame));
  if (outgoing_.size() > kMaxBehind) {
    drop_connection();
    return;
  }
  if (outgoing_.size() == 1)
    write_front();
}

void WebSession::write_front() {
  ws_.async_write(asio::buffer(*outgoing_.front()),
                  [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                    self->on_written(ec);
                  });
}

void WebSession::on_written(boost::system::error_code ec) {
  if (ec || dropped_) {
    // The frame in flight is released only now that the write no longer uses it.
    outgoing_.clear();
    drop_connection();
    return;
  }
  outgoing_.pop_front();
  if (!outgoing_.empty())
    write_front();
}

void WebSession::drop_connection() {
  if (dropped_)
    return;
  dropped_ = true;
  // Frames not yet started are dropped; the one being written stays until its write ends.
  if (outgoing_.size() > 1)
    outgoing_.erase(outgoing_.begin() + 1, outgoing_.end());
  auto& socket = beast::get_lowest_layer(ws_).socket();
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
}

}  // namespace corvid
