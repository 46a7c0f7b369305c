#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/client_message.hpp"
#include "web/server_context.hpp"

namespace corvid {

// Hands one message of a page to its handler and returns when the handler is done. Only
// add_task can wait: while the task queue is full, the id waits for room (and the page's next
// message waits with it).
// `message` must outlive the returned awaitable (its fields may be moved from). `asker` is the
// page's own subscription, for the answers that go to that page alone.
boost::asio::awaitable<void> dispatch_client_message(ServerContext& context, ClientMessage& message,
                                                     const BroadcastSubscriber* asker);

}  // namespace corvid
