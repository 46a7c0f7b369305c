// A stand-in for the remote generation service, for tests: see README.md.
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "connection.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Starts each connection as its own coroutine and goes straight back to accepting, so a slow or
// stalled connection does not hold up the next.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor,
                                         fake_service::ServiceState& state) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(),
                   fake_service::serve_connection(std::move(socket), state), asio::detached);
  }
}

// Ends the process once standard input reaches its end, so that a fake started by a test
// never outlives it.
asio::awaitable<void> stop_on_input_end(asio::posix::stream_descriptor& input,
                                        asio::io_context& io) {
  std::array<char, 256> scratch{};
  boost::system::error_code error;
  // The redirected error turns the end of input into a loop exit instead of an exception; other
  // read errors end the loop too. The bytes read are discarded.
  while (!error) {
    co_await input.async_read_some(asio::buffer(scratch),
                                   asio::redirect_error(asio::use_awaitable, error));
  }
  io.stop();
}

int usage() {
  std::cerr << "usage: fake_gen_service [PORT] [--exit-on-stdin-eof]\n"
               "  PORT 0 (the default) picks a free port; the port is the first line of output\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::uint16_t port = 0;
  bool exit_on_input_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--exit-on-stdin-eof") {
      exit_on_input_end = true;
      continue;
    }
    // The whole argument must be a number that fits 16 bits: 8080 passes, 70000 is out of range,
    // and 80x stops before its end. With several ports the last one wins.
    const auto [end, error] =
        std::from_chars(argument.data(), argument.data() + argument.size(), port);
    if (error != std::errc{} || end != argument.data() + argument.size()) {
      return usage();
    }
  }

  asio::io_context io;
  fake_service::ServiceState state;
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) {
    // Must precede bind to count; it allows a fixed port to be reused while old connections linger
    // in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  }
  if (!error) {
    acceptor.bind(endpoint, error);
  }
  if (!error) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error) {
    std::cerr << "fake_gen_service: cannot listen on 127.0.0.1:" << port << ": " << error.message()
              << "\n";
    return 1;
  }
  // Printed after listen, so whoever reads the port can connect at once. local_endpoint gives the
  // real number when 0 was asked for, and endl flushes it through a pipe.
  std::cout << acceptor.local_endpoint().port() << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
  asio::posix::stream_descriptor input(io);
  if (exit_on_input_end) {
    // The descriptor object closes what it owns, so it gets a duplicate and descriptor 0 stays
    // open.
    input.assign(::dup(STDIN_FILENO));
    asio::co_spawn(io, stop_on_input_end(input, io), asio::detached);
  }
  asio::co_spawn(io, accept_connections(acceptor, state), asio::detached);
  // Returns once a signal or, if asked for, the end of input stops io.
  io.run();
  return 0;
}
