#include "web/web_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "web/client_message_dispatch.hpp"
#include "web/responses.hpp"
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
asio::awaitable<SharedFrame> first_page_frame(AppState& state,
                                              std::shared_ptr<BroadcastSubscriber> subscriber) {
  TaskPage first = state.registry.subscribe_with_page(subscriber, kTaskPageSize);
  co_return make_frame(TaskList{std::move(first.tasks), first.total, 1});
}

asio::awaitable<SharedFrame> stats_frame(AppState& state) {
  co_return make_frame(StatsMessage{state.registry.stats()});
}
}  // namespace

WebSession::WebSession(beast::tcp_stream stream, std::shared_ptr<ServerContext> context)
    : ws_(std::move(stream)), context_(std::move(context)), send_timer_(ws_.get_executor()) {}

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
    responses::add_shared_headers(response);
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
  co_await read_messages();
  context_->state->broadcaster.unsubscribe(this);
  drop_connection();
}

void WebSession::deliver(const SharedFrame& frame) {
  asio::post(ws_.get_executor(), [self = shared_from_this(), frame] { self->enqueue(frame); });
}

void WebSession::session_ended() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] { self->drop_connection(); });
}

// Every value that crosses a co_await here is a named local first: g++ 12 coroutines
// (src/README.md).
asio::awaitable<void> WebSession::greet() {
  AppState& state = *context_->state;
  std::shared_ptr<BroadcastSubscriber> self = shared_from_this();
  auto listing = asio::co_spawn(context_->blocking_pool, first_page_frame(state, std::move(self)),
                                asio::use_awaitable);
  const SharedFrame list = co_await std::move(listing);
  const SharedFrame config = make_frame(state.config.message());
  auto counting = asio::co_spawn(context_->blocking_pool, stats_frame(state), asio::use_awaitable);
  const SharedFrame stats = co_await std::move(counting);
  // Back on the connection's strand, where the queue lives.
  send_greeting({list, config, stats});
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
        auto handling =
            asio::co_spawn(context_->blocking_pool,
                           dispatch_client_message(*context_, *message, this), asio::use_awaitable);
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
  queued_bytes_ += frame->size();
  outgoing_.push_back(std::move(frame));
  if (over_limits()) {
    drop_connection();
    return;
  }
  if (greeted_ && outgoing_.size() == 1)
    write_front();
}

void WebSession::send_greeting(const std::vector<SharedFrame>& frames) {
  if (dropped_)
    return;
  // Nothing is being written before the greeting, so it can go in front of the queue.
  for (const SharedFrame& frame : frames)
    queued_bytes_ += frame->size();
  outgoing_.insert(outgoing_.begin(), frames.begin(), frames.end());
  greeted_ = true;
  if (over_limits()) {
    drop_connection();
    return;
  }
  write_front();
}

bool WebSession::over_limits() const {
  return outgoing_.size() > kMaxBehind || queued_bytes_ > context_->max_queued_bytes;
}

void WebSession::write_front() {
  const std::uint64_t number = ++write_number_;
  send_timer_.expires_after(context_->send_deadline);
  send_timer_.async_wait([self = shared_from_this(), number](boost::system::error_code ec) {
    // A page that does not take a message in time is closed: its queue is released.
    if (!ec && self->write_number_ == number && !self->outgoing_.empty())
      self->drop_connection();
  });
  ws_.async_write(asio::buffer(*outgoing_.front()),
                  [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                    self->on_written(ec);
                  });
}

void WebSession::on_written(boost::system::error_code ec) {
  ++write_number_;
  send_timer_.cancel();
  if (ec || dropped_) {
    // The frame in flight is released only now that the write no longer uses it.
    outgoing_.clear();
    queued_bytes_ = 0;
    drop_connection();
    return;
  }
  queued_bytes_ -= outgoing_.front()->size();
  outgoing_.pop_front();
  if (!outgoing_.empty())
    write_front();
}

void WebSession::drop_connection() {
  if (dropped_)
    return;
  dropped_ = true;
  // Frames not yet started are dropped; the one being written stays until its write ends.
  const std::size_t in_flight = greeted_ && !outgoing_.empty() ? 1 : 0;
  while (outgoing_.size() > in_flight) {
    queued_bytes_ -= outgoing_.back()->size();
    outgoing_.pop_back();
  }
  auto& socket = beast::get_lowest_layer(ws_).socket();
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
}

}  // namespace corvid
