/*
 * Listens on a loopback port, stores what clients send and, in endless mode, streams an answer
 * until the client goes away. One thread accepts; it handles recorded connections itself, one by
 * one, and gives each endless one its own thread. The waits poll in short steps and look at a
 * shared stop flag, which is how the destructor gets the threads to finish. The counters are
 * atomic and the received text has a mutex, so a test may read them while connections are served.
 */
#include "support/tcp_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace corvid::test {
namespace {

constexpr int kPollMs = 100;  // how often a waiting thread looks at the stop flag

// True also when poll reports an error or a hang-up, which the following recv or accept4 then runs
// into. False means a stop or a failed poll; an interrupted poll is repeated.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, kPollMs);
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return false;
  }
  return false;
}

bool wait_writable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&entry, 1, kPollMs);
    // A broken or hung-up connection can be reported together with writability, so those flags are
    // checked before going on to send.
    if (ready > 0)
      return (entry.revents & (POLLERR | POLLHUP)) == 0;
    if (ready < 0 && errno != EINTR)
      return false;
  }
  return false;
}

// The length a request's head declares for its body (0 when it declares none).
std::size_t declared_body_length(std::string_view head) {
  // The leading line break ties the match to the start of a header line, and lowering the head
  // makes the name's case irrelevant.
  constexpr std::string_view kName = "\r\ncontent-length:";
  std::string lowered(head);
  for (char& c : lowered)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lowered.find(kName);
  if (at == std::string::npos)
    return 0;
  std::size_t length = 0;
  for (std::size_t i = at + kName.size(); i < lowered.size(); ++i) {
    const char c = lowered[i];
    // For "Content-Length: 12" the blank is skipped, then length becomes 1 and 1 * 10 + 2 = 12.
    // The carriage return after it ends the loop.
    if (c >= '0' && c <= '9')
      length = length * 10 + static_cast<std::size_t>(c - '0');
    else if (c != ' ' && c != '\t')
      break;
  }
  return length;
}

}  // namespace

TcpListener::TcpListener(Mode mode) : mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0)
    throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Port 0 lets the system choose, and getsockname writes the chosen port back into `address`. A
  // throwing constructor runs no destructor, so the socket is closed by hand on failure.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the socket and the other members at once.
  thread_ = std::thread([this] { serve(); });
}

TcpListener::~TcpListener() {
  stopping_.store(true);
  // The accepting thread is joined first: it is the one that adds to connection_threads_, so the
  // list no longer changes when the loop goes through it.
  thread_.join();
  for (std::thread& connection : connection_threads_)
    connection.join();
  ::close(listen_fd_);
}

std::string TcpListener::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void TcpListener::serve() {
  while (wait_readable(listen_fd_, stopping_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    // Counted on acceptance, so a client that connects and sends nothing is counted too.
    connections_.fetch_add(1);
    if (mode_ == Mode::endless) {
      connection_threads_.emplace_back([this, fd] {
        serve_connection(fd);
        ::close(fd);
      });
      continue;
    }
    serve_connection(fd);
    ::close(fd);
  }
}

void TcpListener::serve_connection(int fd) {
  std::string request;
  std::vector<char> buffer(64 * 1024);
  // Adds one recv to this connection's `request` and to the shared `received_`. False on a stop, a
  // closed connection or an error, and the callers then give up.
  auto read_more = [&] {
    if (!wait_readable(fd, stopping_))
      return false;
    const ssize_t size = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (size <= 0)
      return false;
    request.append(buffer.data(), static_cast<std::size_t>(size));
    std::lock_guard lock(mutex_);
    received_.append(buffer.data(), static_cast<std::size_t>(size));
    return true;
  };
  std::size_t head_end = std::string::npos;
  // The whole request is searched again after each read, so a blank line split between two reads
  // is still found.
  while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more())
      return;
  }
  if (mode_ == Mode::record)
    return;
  // A client may send the body after the head in a send of its own, and the marker that
  // picks the answer's pace is in the body.
  const std::size_t request_size =
      head_end + 4 + declared_body_length(std::string_view(request).substr(0, head_end));
  while (request.size() < request_size) {
    if (!read_more())
      return;
  }
  constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  // The head gives no length and announces a close, so the client takes the body to last until the
  // connection closes. MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE
  // that would end the test process.
  if (::send(fd, kHead.data(), kHead.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kHead.size()))
    return;
  const bool slow = request.find(kSlowMarker) != std::string::npos;
  // 16 << 10 is 16384 bytes, sent at most 20 times a second; 1 << 20 is 1048576 bytes, sent
  // without a pause.
  const std::vector<char> chunk(slow ? 16 << 10 : 1 << 20, 'x');
  while (wait_writable(fd, stopping_)) {
    if (slow)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Without MSG_DONTWAIT, a client that stops reading could hold the thread inside send, where
    // it would not see the stop flag. A partial send is fine, since the body is the same letter
    // throughout.
    const ssize_t sent = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    if (sent <= 0)
      return;
    body_bytes_sent_.fetch_add(static_cast<std::uint64_t>(sent));
  }
}

}  // namespace corvid::test
