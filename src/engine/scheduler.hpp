#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "engine/app_state.hpp"
#include "engine/conversion_pool.hpp"

namespace corvid {

// Starts the task scheduler as a background coroutine on `io`: it builds the shared HTTP
// client (on failure it prints "HTTP 客户端创建失败: {}" and ends) and then starts queued
// tasks in order under the live concurrency limit. Results are converted on `conversions`.
// Returns at once.
void start_scheduler(
    boost::asio::io_context& io, std::shared_ptr<AppState> state,
    std::shared_ptr<ConversionPool> conversions = std::make_shared<ConversionPool>());

}  // namespace corvid
