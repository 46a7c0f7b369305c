// Gallery load: 60 pages' worth of image requests at once. 60 keep-alive connections each fetch
// one of 60 distinct 2K lossless WebP results from /api/task_image/{id} of the real corvidpaint
// (images stored as data URLs in corvid.db, decoded per request), against nginx serving the
// same bytes from files (sendfile) on the same machine. The client is the same for both.
//
//   build/bench/bench_gallery [--rounds 20] [--trials 3] [--cold-trials 7]
//                             [--image ../shared/bench-images/sq2k.jpg]
#include <signal.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/base64.hpp"
#include "image/image_conversion.hpp"
#include "store/task_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using corvid::bench::free_port;
using corvid::bench::wait_listening;

constexpr int kImages = 60;
// The client's threads, and nginx's workers: as many, a fixed number whatever the machine.
constexpr int kClientThreads = 4;
constexpr int kNginxWorkers = kClientThreads;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string image_id(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "01GALLERY%017d", i);
  return text;
}

// One connection that fetches its image once per round. The client does as little as it can
// (headers parsed by hand, the body read into one reused scratch buffer and dropped), so that the
// servers, not the client, set the pace.
class Fetcher : public std::enable_shared_from_this<Fetcher> {
 public:
  Fetcher(asio::io_context& io, std::string target)
      : socket_(asio::make_strand(io)),
        request_("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        scratch_(1024 * 1024) {}
  void connect(std::uint16_t port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
  }
  void fetch(std::latch& done) {
    done_ = &done;
    asio::async_write(socket_, asio::buffer(request_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec)
                          throw std::runtime_error("write: " + ec.message());
                        self->read_head();
                      });
  }
  std::size_t bytes() const { return bytes_; }

 private:
  void read_head() {
    asio::async_read_until(
        socket_, asio::dynamic_buffer(head_), "\r\n\r\n",
        [self = shared_from_this()](boost::system::error_code ec, std::size_t head_size) {
          if (ec)
            throw std::runtime_error("read: " + ec.message());
          if (!self->head_.starts_with("HTTP/1.1 200")) {
            throw std::runtime_error("answer: " + self->head_.substr(0, 40));
          }
          std::string lower = self->head_.substr(0, head_size);
          for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const auto at = lower.find("content-length:");
          if (at == std::string::npos)
            throw std::runtime_error("no content-length");
          self->left_ = std::stoull(lower.substr(at + 15));
          self->bytes_ += self->left_;
          // Body bytes that came with the head.
          const std::size_t extra = std::min(self->left_, self->head_.size() - head_size);
          self->left_ -= extra;
          self->head_.erase(0, head_size + extra);
          self->read_body();
        });
  }
  void read_body() {
    if (left_ == 0) {
      done_->count_down();
      return;
    }
    socket_.async_read_some(
        asio::buffer(scratch_.data(), std::min(left_, scratch_.size())),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          if (ec)
            throw std::runtime_error("body: " + ec.message());
          self->left_ -= n;
          self->read_body();
        });
  }

  tcp::socket socket_;
  std::string request_;
  std::string head_;
  std::vector<char> scratch_;
  std::size_t left_ = 0;
  std::size_t bytes_ = 0;
  std::latch* done_ = nullptr;
};

// Seconds for `rounds` rounds of all 60 images; checks the bytes that came back.
double measure(std::uint16_t port, int rounds, std::size_t expected_bytes_per_round,
               bool warm_up = true) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClientThreads; ++i)
    threads.emplace_back([&] { io.run(); });
  std::vector<std::shared_ptr<Fetcher>> fetchers;
  for (int i = 0; i < kImages; ++i) {
    fetchers.push_back(std::make_shared<Fetcher>(io, "/api/task_image/" + image_id(i)));
    fetchers.back()->connect(port);
  }
  if (warm_up) {  // one round to warm caches and connections
    std::latch done(kImages);
    for (auto& f : fetchers)
      f->fetch(done);
    done.wait();
  }
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    std::latch done(kImages);
    for (auto& f : fetchers)
      f->fetch(done);
    done.wait();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::size_t total = 0;
  for (auto& f : fetchers)
    total += f->bytes();
  guard.reset();
  fetchers.clear();
  io.stop();
  for (auto& t : threads)
    t.join();
  if (total != expected_bytes_per_round * (rounds + (warm_up ? 1 : 0)))
    throw std::runtime_error("wrong byte count");
  return elapsed;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// nginx in the foreground ("daemon off"), as this program's child, with the temporary prefix
// and configuration of its own. It is ended as nginx means to be, by SIGQUIT to its master,
// which stops its workers and waits for them before it exits: SIGKILL would end the master
// alone and leave the workers running.
class Nginx {
 public:
  explicit Nginx(const std::string& prefix)
      : process_(
            corvid::test::ChildProcess::start({.working_dir = prefix,
                                               .args = {"-p", prefix, "-c", prefix + "/nginx.conf"},
                                               .env = {},
                                               .executable = "/usr/sbin/nginx"})) {}
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx() { stop(); }

  // Waits up to 10 s for the master to end after SIGQUIT, then kills it, saying so: its
  // workers may then be left.
  void stop() {
    if (!process_.running())
      return;
    ::kill(process_.pid(), SIGQUIT);
    if (!process_.wait_exit(std::chrono::seconds(10))) {
      std::fprintf(stderr, "nginx did not end within 10 s of SIGQUIT; killing its master\n");
      process_.kill();
    }
  }

 private:
  corvid::test::ChildProcess process_;
};

int run(int argc, char** argv) {
  int rounds = 20, trials = 3, cold_trials = 7;
  std::string source = "../shared/bench-images/sq2k.jpg";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    if (name == "--trials")
      trials = std::atoi(argv[i + 1]);
    if (name == "--cold-trials")
      cold_trials = std::max(1, std::atoi(argv[i + 1]));
    if (name == "--image")
      source = argv[i + 1];
  }
  // One real 2K result: the photograph converted the way results are stored.
  const std::string jpeg = read_whole(source);
  const auto converted = corvid::convert_to_webp(
      corvid::base64_encode({reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()}));
  if (!converted)
    throw std::runtime_error(converted.error());
  auto webp = corvid::base64_decode(*converted);
  if (!webp)
    throw std::runtime_error(webp.error());

  corvid::test::TempDir dir;
  std::filesystem::create_directories(dir / "img");
  std::size_t bytes_per_round = 0;
  {
    auto store = corvid::TaskStore::open(dir / "corvid.db");
    if (!store)
      throw std::runtime_error(store.error());
    for (int i = 0; i < kImages; ++i) {
      // Distinct files: a different tail after the WebP data.
      std::vector<std::uint8_t> bytes = *webp;
      const std::string tail = image_id(i);
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      bytes_per_round += bytes.size();
      std::ofstream(dir / "img" / image_id(i), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      corvid::Task task;
      task.id = image_id(i);
      task.prompt = "gallery";
      task.resolution = "2k";
      (void)store->insert_task_row(task);
      task.status = corvid::TaskStatus::completed;
      task.progress = 100;
      task.image = std::make_shared<const std::string>("data:image/webp;base64," +
                                                       corvid::base64_encode(bytes));
      (void)store->update_task_row(task);
    }
  }

  // nginx's workers may run as another user (when started as root): let them read the files.
  namespace fs = std::filesystem;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "img",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  for (const auto& entry : fs::directory_iterator(dir / "img")) {
    fs::permissions(entry.path(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  }
  const std::uint16_t nginx_port = free_port();
  const std::string prefix = dir.path().string();
  corvid::test::write_file(
      dir / "nginx.conf",
      "worker_processes " + std::to_string(kNginxWorkers) + ";\npid " + prefix +
          "/nginx.pid;\nerror_log " + prefix +
          "/nginx-error.log;\ndaemon off;\nevents { worker_connections 1024; }\n"
          "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
          "  client_body_temp_path " +
          prefix + "/t1;\n  proxy_temp_path " + prefix + "/t2;\n  fastcgi_temp_path " + prefix +
          "/t3;\n  uwsgi_temp_path " + prefix + "/t4;\n  scgi_temp_path " + prefix +
          "/t5;\n"
          "  server {\n    listen 127.0.0.1:" +
          std::to_string(nginx_port) + ";\n    location /api/task_image/ {\n      alias " + prefix +
          "/img/;\n      default_type image/webp;\n"
          "      add_header Cache-Control \"public, max-age=31536000, immutable\";\n"
          "    }\n  }\n}\n");
  Nginx nginx(prefix);
  wait_listening(nginx_port);
  auto server = corvid::test::start_server(dir.path(), {"-c", "0"});

  double best_ours = 1e9, best_nginx = 1e9;
  for (int t = 0; t < trials; ++t) {
    best_nginx = std::min(best_nginx, measure(nginx_port, rounds, bytes_per_round));
    best_ours = std::min(best_ours, measure(server.port, rounds, bytes_per_round));
  }
  // Cold: the first load of every image by a server that has just started (its image cache is
  // empty, so each image is read from corvid.db and decoded), against one round of nginx on new
  // connections, alternating. A single round is short and the machine noisy: median of trials.
  std::vector<double> cold_ours, cold_nginx, cold_ratios;
  for (int t = 0; t < cold_trials; ++t) {
    corvid::test::TempDir cold_dir;
    std::filesystem::copy_file(dir / "corvid.db", cold_dir / "corvid.db");
    auto fresh = corvid::test::start_server(cold_dir.path(), {"-c", "0"});
    cold_ours.push_back(measure(fresh.port, 1, bytes_per_round, false));
    cold_nginx.push_back(measure(nginx_port, 1, bytes_per_round, false));
    cold_ratios.push_back(cold_nginx.back() / cold_ours.back());
  }
  const double total = double(bytes_per_round) * rounds;
  const double ours = total / best_ours / 1e9, reference = total / best_nginx / 1e9;
  std::printf(
      "gallery: %d concurrent requests for %d distinct 2K WebP images of %.2f MB, %d rounds, best "
      "of %d\n",
      kImages, kImages, webp->size() / 1e6, rounds, trials);
  std::printf("| server | GB/s | images/s |\n|---|---|---|\n");
  std::printf("| nginx (files, sendfile) | %.2f | %.0f |\n", reference,
              kImages * rounds / best_nginx);
  std::printf("| corvidpaint /api/task_image | %.2f | %.0f |\n", ours,
              kImages * rounds / best_ours);
  std::printf("ratio corvidpaint / nginx = %.2f (target at least 0.3)\n", ours / reference);
  std::printf(
      "first load after start (image cache empty), median of %d: corvidpaint %.0f images/s "
      "(%.0f ms for all %d), nginx %.0f, ratio %.2f (range %.2f-%.2f)\n",
      cold_trials, kImages / median(cold_ours), 1e3 * median(cold_ours), kImages,
      kImages / median(cold_nginx), median(cold_ratios),
      *std::min_element(cold_ratios.begin(), cold_ratios.end()),
      *std::max_element(cold_ratios.begin(), cold_ratios.end()));
  nginx.stop();
  return 0;
}

}  // namespace

// The failure is caught so that the stack unwinds and nginx is stopped on the way out.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_gallery: %s\n", error.what());
    return 1;
  }
}
