#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string_view>

#include "engine/app_state.hpp"
#include "engine/ulid.hpp"
#include "web/image_cache.hpp"

namespace corvid {

// What every connection of the server shares: the application state, the page, the id
// generator of tasks and saved prompts, and a small pool for blocking work (reading and
// decoding images) so that it never runs on the network threads.
struct ServerContext {
  ServerContext(std::shared_ptr<AppState> state_value, std::string_view page_value)
      : state(std::move(state_value)), page(page_value) {}

  std::shared_ptr<AppState> state;
  std::string_view page;
  UlidGenerator ids;
  std::shared_ptr<ImageCache> images = std::make_shared<ImageCache>();
  boost::asio::thread_pool blocking_pool{4};
};

}  // namespace corvid
