// Fan-out of one large result: a task_updated carrying a 10 MB image delivered to 20 connected
// pages on loopback, through the real HttpServer / WebSession path (publish on the broadcaster,
// per-session queues of one shared frame), against a minimal Beast WebSocket server that writes
// the same bytes to 20 streams. The readers are the same in both runs.
//
//   build/bench/bench_fanout [--pages 20] [--rounds 10] [--trials 3] [--megabytes 10]
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/app_state.hpp"
#include "protocol/server_message.hpp"
#include "store/task_store.hpp"
#include "support/temp_dir.hpp"
#include "web/http_server.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Separates the benchmark's messages from the small ones a page gets on connecting. --megabytes
// must be at least 1: a smaller message would not be counted as big, and the waits for big
// messages have no timeout.
constexpr std::size_t kBig = 1024 * 1024;  // messages at least this large are counted

// Counts large messages received by all readers.
struct Tally {
  // Guards both counters, which the reader threads change while the main thread waits on them.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t big_messages = 0;
  std::size_t small_messages = 0;
  void add(std::size_t size) {
    std::lock_guard lock(mutex);
    (size >= kBig ? big_messages : small_messages)++;
    changed.notify_all();
  }
  // Blocks until `pred` holds. The predicate runs under the lock, once before sleeping and again
  // after each wake-up, so it can read the counters directly, and a count already reached returns
  // at once.
  template <class Pred>
  void wait(Pred pred) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return pred(*this); });
  }
};

// One page: reads messages forever and reports their sizes.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  // Several threads run the same io_context; the strand keeps the handlers of one stream from
  // running at the same time.
  Reader(asio::io_context& io, Tally& tally) : ws_(asio::make_strand(io)), tally_(tally) {}
  // Blocks until the WebSocket handshake is answered, so something must be accepting on the other
  // side meanwhile. Call it before start().
  void connect(std::uint16_t port) {
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // Raises Beast's default message limit, so that large --megabytes values can still be
    // received.
    ws_.read_message_max(256 * 1024 * 1024);
    ws_.handshake("127.0.0.1", "/ws");
  }
  void start() { read_next(); }
  void stop() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void read_next() {
    // The handler holds a shared_ptr to the Reader, which keeps stream and buffer alive while a
    // read is pending. An error, such as the closed socket after stop(), starts no new read and so
    // lets go of it.
    ws_.async_read(buffer_,
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                     if (ec)
                       return;
                     self->tally_.add(n);
                     // Without this the next message would be appended to this one. The buffer
                     // keeps its memory, so later messages of the same size need no new
                     // allocation.
                     self->buffer_.consume(self->buffer_.size());
                     self->read_next();
                   });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  // Must outlive the reader threads. The callers declare the Tally before the ThreadGroup, so it
  // is destroyed after they are joined.
  Tally& tally_;
};

// Runs one io_context on `n` threads. The members are declared so that the context and its guard
// exist before the constructor body starts the first thread.
struct ThreadGroup {
  asio::io_context io;
  // Keeps run() from returning while nothing is queued yet, as the threads start before there is
  // any work.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::vector<std::thread> threads;
  explicit ThreadGroup(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this] { io.run(); });
  }
  // stop() makes run() return even with reads still pending. The threads are joined here, before
  // the io_context they use is destroyed.
  ~ThreadGroup() {
    guard.reset();
    io.stop();
    for (auto& t : threads)
      t.join();
  }
};

// The reference: the least a Beast server does to send one shared buffer to many streams.
class MinimalSession : public std::enable_shared_from_this<MinimalSession> {
 public:
  explicit MinimalSession(tcp::socket socket) : ws_(std::move(socket)) {}
  // Answers the client's handshake and blocks until it has arrived. With auto_fragment off, each
  // message goes out as a single frame instead of being split.
  void accept_sync() {
    ws_.write_buffer_bytes(128 * 1024);
    ws_.auto_fragment(false);
    ws_.accept();
  }
  // May be called from any thread: the queue is touched only in handlers on the stream's strand. A
  // size of 1 after the push means that no write is under way, since an entry stays queued until
  // its write has finished; otherwise the completion handler goes on to the new entry.
  void send(std::shared_ptr<const std::string> frame) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), frame] {
      self->queue_.push_back(frame);
      if (self->queue_.size() == 1)
        self->write_front();
    });
  }

 private:
  void write_front() {
    // The buffer points into the string owned by the front entry, so that entry is popped only on
    // completion. Beast allows one write at a time per stream, hence the chain from handler to
    // handler.
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      self->queue_.pop_front();
                      if (!ec && !self->queue_.empty())
                        self->write_front();
                    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::shared_ptr<const std::string>> queue_;
};

struct Options {
  int pages = 20, rounds = 10, trials = 3, megabytes = 10;
  // Not settable from the command line. Both servers and both sets of readers use the same
  // numbers, so that the comparison stays even.
  unsigned server_threads = 4, reader_threads = 4;
};

corvid::Task big_task(int megabytes) {
  corvid::Task task;
  task.id = "01BENCHFANOUT0000000000000";
  task.prompt = "fan-out";
  task.resolution = "4k";
  task.status = corvid::TaskStatus::completed;
  task.progress = 100;
  std::string image = "data:image/webp;base64,";
  // resize counts the prefix too: with 10 the whole string is 10,485,760 characters, of which 23
  // are the prefix and the rest filler from the Base64 alphabet.
  image.resize(static_cast<std::size_t>(megabytes) * 1024 * 1024, 'Q');
  task.image = std::make_shared<const std::string>(std::move(image));
  return task;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Our server: publish task_updated `rounds` times; done when every page got every one.
double run_ours(const Options& options, const corvid::Task& task) {
  corvid::test::TempDir dir;
  auto store = corvid::TaskStore::open(dir / "corvid.db");
  if (!store)
    throw std::runtime_error(store.error());
  ThreadGroup server(options.server_threads);
  corvid::RuntimeConfig config{"key", "http://127.0.0.1:9", 0, 0};
  auto state = std::make_shared<corvid::AppState>(server.io.get_executor(), std::move(*store),
                                                  std::vector<corvid::Task>{}, config);
  // Port 0 lets the system pick a free port, which the readers get from local_port().
  auto http = corvid::HttpServer::bind(server.io, 0, state, "page");
  if (!http)
    throw std::runtime_error(http.error());
  (*http)->run();

  Tally tally;
  ThreadGroup readers(options.reader_threads);
  std::vector<std::shared_ptr<Reader>> pages;
  for (int i = 0; i < options.pages; ++i) {
    pages.push_back(std::make_shared<Reader>(readers.io, tally));
    pages.back()->connect((*http)->local_port());
    pages.back()->start();
  }
  // Greeted (three messages each) and subscribed.
  tally.wait([&](Tally& t) { return t.small_messages >= 3u * options.pages; });
  // Having received the greeting does not by itself show that a page is subscribed. The count is
  // polled as well, so that no page misses the first publish and leaves the wait below without an
  // end.
  while (state->broadcaster.subscriber_count() < static_cast<std::size_t>(options.pages)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Connecting and greeting are left out of the time. publish is handed the task itself, whereas
  // run_reference starts from finished frame bytes.
  const auto start = Clock::now();
  for (int r = 0; r < options.rounds; ++r)
    state->publish(corvid::TaskUpdated{task});
  // Each page must get each round: 20 pages and 10 rounds make 200 big messages.
  tally.wait(
      [&](Tally& t) { return t.big_messages >= std::size_t(options.pages) * options.rounds; });
  const double elapsed = seconds_since(start);
  for (auto& page : pages)
    page->stop();
  return elapsed;
}

// The reference: the same frame bytes, written by MinimalSession to each stream.
double run_reference(const Options& options, const std::string& frame_bytes) {
  ThreadGroup server(options.server_threads);
  tcp::acceptor acceptor(server.io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  Tally tally;
  ThreadGroup readers(options.reader_threads);
  std::vector<std::shared_ptr<Reader>> pages;
  std::vector<std::shared_ptr<MinimalSession>> sessions;
  for (int i = 0; i < options.pages; ++i) {
    auto page = std::make_shared<Reader>(readers.io, tally);
    // The client's handshake and accept_sync() each block until the other side acts, so the client
    // needs a thread of its own. It is joined before the page starts reading.
    std::thread connecting([&] { page->connect(port); });
    // Each accepted socket gets its own strand; this is the executor that send() posts to.
    auto session = std::make_shared<MinimalSession>(acceptor.accept(asio::make_strand(server.io)));
    session->accept_sync();
    connecting.join();
    page->start();
    pages.push_back(page);
    sessions.push_back(session);
  }
  // One copy serves all sessions and rounds; the queues hold only pointers to it.
  auto frame = std::make_shared<const std::string>(frame_bytes);
  const auto start = Clock::now();
  for (int r = 0; r < options.rounds; ++r) {
    for (auto& session : sessions)
      session->send(frame);
  }
  tally.wait(
      [&](Tally& t) { return t.big_messages >= std::size_t(options.pages) * options.rounds; });
  const double elapsed = seconds_since(start);
  for (auto& page : pages)
    page->stop();
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Options come in pairs of name and value. Unknown names and a last argument without a partner
  // are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--pages")
      options.pages = value;
    if (name == "--rounds")
      options.rounds = value;
    if (name == "--trials")
      options.trials = value;
    if (name == "--megabytes")
      options.megabytes = value;
  }
  const corvid::Task task = big_task(options.megabytes);
  const std::string frame = corvid::write_server_message(corvid::TaskUpdated{task});
  // The frame's size is used for both servers. By default that is a little over 10,485,760 × 20 ×
  // 10, about 2.1 GB, so a run of one second would be 2.1 GB/s.
  const double bytes = double(frame.size()) * options.pages * options.rounds;

  // Starts far above any real duration, so that the first trial replaces it.
  double best_ours = 1e9, best_reference = 1e9;
  for (int trial = 0; trial < options.trials; ++trial) {
    // The two servers take turns within each trial, so a slow spell of the machine is less likely
    // to hit just one of them.
    best_reference = std::min(best_reference, run_reference(options, frame));
    best_ours = std::min(best_ours, run_ours(options, task));
  }
  const double ours = bytes / best_ours / 1e9, reference = bytes / best_reference / 1e9;
  std::printf("fan-out of a %.1f MB task_updated to %d pages, %d rounds, best of %d trials\n",
              frame.size() / 1e6, options.pages, options.rounds, options.trials);
  std::printf("| server | GB/s delivered |\n|---|---|\n");
  std::printf("| minimal Beast WebSocket writer | %.2f |\n| corvidpaint sessions | %.2f |\n",
              reference, ours);
  std::printf("ratio corvidpaint / minimal = %.2f (target at least 0.8)\n", ours / reference);
  return 0;
}
