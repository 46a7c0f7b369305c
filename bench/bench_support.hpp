// Helpers the benchmark programs share: reading a file, a photograph's stored result, a store
// of completed results, medians, and many concurrent image requests to a server.
#pragma once

#include <algorithm>
#include <barrier>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "image/image_conversion.hpp"
#include "store/task_store.hpp"

namespace corvid::bench {

inline std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The photograph's result as stored: its data URL after the conversion results go through.
inline std::string stored_result(const std::filesystem::path& photograph) {
  const std::string jpeg = read_whole(photograph);
  auto converted = convert_to_webp(
      base64_encode({reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()}));
  if (!converted)
    throw std::runtime_error(converted.error());
  return "data:image/webp;base64," + *converted;
}

// corvid.db in `dir` with one completed 2K task per id, prompt `prompt` and its number, whose
// results alternate between the lossless WebP of sq2k.jpg and sq2k_b.jpg from `images`.
inline void store_completed_results(const std::filesystem::path& dir,
                                    const std::filesystem::path& images,
                                    const std::vector<std::string>& ids,
                                    const std::string& prompt) {
  const std::string results[] = {stored_result(images / "sq2k.jpg"),
                                 stored_result(images / "sq2k_b.jpg")};
  auto store = TaskStore::open(dir / "corvid.db");
  if (!store)
    throw std::runtime_error(store.error());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Task task;
    task.id = ids[i];
    task.prompt = prompt + std::to_string(i + 1);
    task.resolution = "2k";
    if (!store->insert_task_row(task))
      throw std::runtime_error("insert failed");
    task.status = TaskStatus::completed;
    task.progress = 100;
    task.image = std::make_shared<const std::string>(results[i % 2]);
    if (!store->update_task_row(task))
      throw std::runtime_error("update failed");
  }
}

// A loopback port that was free a moment ago, for a reference server started by a benchmark.
inline std::uint16_t free_port() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(
      io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Waits (up to 5 s) until something accepts connections on the loopback port; throws after.
inline void wait_listening(std::uint16_t port) {
  namespace asio = boost::asio;
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

inline double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct FetchRound {
  double seconds = 0;     // from the moment every request goes out until the last answer
  std::size_t bytes = 0;  // of all bodies
};

// One connection per target, all connected first, then one GET on each at the same moment;
// every answer must be 200. Throws on any failure.
inline FetchRound fetch_concurrently(std::uint16_t port, const std::vector<std::string>& targets) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  using tcp = asio::ip::tcp;
  const std::size_t count = targets.size();
  std::vector<std::thread> threads;
  std::vector<std::size_t> sizes(count, 0);
  std::barrier start(static_cast<std::ptrdiff_t>(count + 1));
  std::vector<std::string> errors(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        socket.set_option(tcp::no_delay(true));
        http::request<http::empty_body> request{http::verb::get, targets[i], 11};
        request.set(http::field::host, "127.0.0.1");
        start.arrive_and_wait();
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(256 * 1024 * 1024);
        http::read(socket, buffer, parser);
        if (parser.get().result() != http::status::ok)
          throw std::runtime_error("status " + std::to_string(parser.get().result_int()));
        sizes[i] = parser.get().body().size();
      } catch (const std::exception& e) {
        errors[i] = e.what();
        start.arrive_and_drop();
      }
    });
  }
  start.arrive_and_wait();
  const auto began = std::chrono::steady_clock::now();
  for (auto& t : threads)
    t.join();
  FetchRound round;
  round.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (std::size_t i = 0; i < count; ++i) {
    if (!errors[i].empty())
      throw std::runtime_error(targets[i] + ": " + errors[i]);
    round.bytes += sizes[i];
  }
  return round;
}

}  // namespace corvid::bench
