// genapi: one call of the remote generation service and the image work around it, on core
// only.
//
// It owns the request body (generation_request, request_body), the HTTP client on its own
// thread (http_client), the call and the reading of its answer into an outcome (this file,
// generation_outcome), the service address checks (service_address) and the images: format
// sniffing, JPEG and WebP decoding, lossless WebP encoding, thumbnails. It knows nothing of
// tasks or pages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "genapi/generation_outcome.hpp"
#include "genapi/generation_request.hpp"

namespace corvid {

class HttpClient;  // genapi/http_client.hpp
struct HttpClientOptions;

// One POST of `body` to `api_url` with the key; every problem becomes a FailureOutcome.
// The request runs on the client's own thread; the coroutine resumes on its own executor.
//
// The answer: the first image that is not a thought of the model (`"thought": true`), else
// its texts that are not thoughts joined by "\n". An error status fails with "API 错误:
// {status} {reason}", followed by ": " and the service's `error.message` on one line when
// its body carries one. An answer with neither image nor text that says why fails with
// "提示词被拦截: {blockReason}[: {message}]" or "未生成图片: {finishReason}[: {message}]".
// A stop requested on `stop` ends the transfer at once; the outcome is then a failure that
// the caller is expected to throw away.
boost::asio::awaitable<GenerationOutcome> call_generation_service(HttpClient& client,
                                                                  std::string api_url,
                                                                  std::string api_key,
                                                                  std::string body,
                                                                  std::stop_token stop = {});

// The CA certificates to trust, as the curl tool finds them: CURL_CA_BUNDLE, else
// SSL_CERT_FILE; empty (the built-in roots) when neither is set to a non-empty value.
std::string ca_file_from_environment();

// The service client's settings: the time limit and the answer bounds of the environment
// knobs (core/environment_knobs.hpp) and the CA file of the environment.
HttpClientOptions service_client_options();

}  // namespace corvid
