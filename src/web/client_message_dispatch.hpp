#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/client_message.hpp"
#include "web/server_context.hpp"

namespace corvid {

// Hands one message of a page to its handler, which makes the one engine call for it; the
// returned awaitable completes when the call is done. Only add_task can wait: while the task
// queue is full, the id waits for room (and the page's next message waits with it). Every
// answer is published to all pages, except a filtered task list and config_not_saved, which
// go to `asker` (the page's own subscription) alone.
// The message's content is moved into the handler at once: `message` is left moved from.
boost::asio::awaitable<void> dispatch_client_message(ServerContext& context, ClientMessage& message,
                                                     const BroadcastSubscriber* asker);

}  // namespace corvid
