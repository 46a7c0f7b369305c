#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/client_message.hpp"
#include "web/server_context.hpp"

namespace corvid {

// Hands one message of a page to its handler and returns when the handler is done. Only
// add_task can wait: while the task queue is full, the id waits for room (and the page's next
// message waits with it).
// `message` must outlive the returned awaitable (its fields may be moved from).
boost::asio::awaitable<void> dispatch_client_message(ServerContext& context,
                                                     ClientMessage& message);

}  // namespace corvid
