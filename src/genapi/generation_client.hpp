#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "engine/task.hpp"
#include "genapi/generation_outcome.hpp"

namespace corvid {

class HttpClient;  // genapi/http_client.hpp

// The request body for one task run: compact JSON, members in ascending name order.
std::string build_request_body(const Task& task);

// One POST of `body` to `api_url` with the key; every problem becomes a FailureOutcome.
// The request runs on the client's own thread; the coroutine resumes on its own executor.
boost::asio::awaitable<GenerationOutcome> call_generation_service(HttpClient& client,
                                                                  std::string api_url,
                                                                  std::string api_key,
                                                                  std::string body);

// The total time limit of one request: 120 s, or CORVID_REQUEST_TIMEOUT_MS for tests.
std::chrono::milliseconds request_time_limit();

}  // namespace corvid
