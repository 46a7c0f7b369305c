#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service_state.hpp"

namespace fake_service {

// Serves one accepted connection until the peer closes it or a behaviour drops it.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              ServiceState& state);

}  // namespace fake_service
