#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/client_message.hpp"
#include "web/server_context.hpp"

namespace corvid {

// Carries out one message of a page to its end. Only add_task can wait: while the task queue
// is full, the id waits for room (and the page's next message waits with it).
// `message` must outlive the returned awaitable (its fields may be moved from).
boost::asio::awaitable<void> carry_out(ServerContext& context, ClientMessage& message);

}  // namespace corvid
