#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A TCP listener on 127.0.0.1 (the system picks the port) standing in for a service that a
// page pointed the server at. A thread of its own accepts connections one after another:
//
//   record:   keeps every byte that arrives, and closes a connection once a request's headers
//             are in (so a client fails at once instead of waiting for an answer);
//   endless:  answers the first request on a connection, once its body is in, with "200 OK"
//             and a body that never ends, until the client stops reading or closes: as fast
//             as it is read, or, for a request that contains kSlowMarker, 16 KiB every
//             50 ms. Each connection is served on a thread of its own, so answers stream at
//             the same time.
//
// Everything stops and closes when the object goes away.
namespace corvid::test {

class TcpListener {
 public:
  enum class Mode { record, endless };
  static constexpr std::string_view kSlowMarker = "[[slow-endless]]";

  explicit TcpListener(Mode mode);  // throws std::runtime_error when it cannot listen
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  std::size_t connections() const { return connections_.load(); }
  // Every byte received on every connection, in order.
  std::string received() const;
  // Body bytes written by the endless answer.
  std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }

 private:
  void serve();
  void serve_connection(int fd);

  Mode mode_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::uint64_t> body_bytes_sent_{0};
  mutable std::mutex mutex_;
  std::string received_;  // under mutex_
  std::thread thread_;
  std::vector<std::thread> connection_threads_;  // only touched by thread_, then joined
};

}  // namespace corvid::test
