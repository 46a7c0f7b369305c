#pragma once

#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ulid.hpp"
#include "engine/app_state.hpp"
#include "engine/conversion_pool.hpp"
#include "web/access_gate.hpp"
#include "web/failed_thumbnails.hpp"
#include "web/host_rule.hpp"
#include "web/image_cache.hpp"
#include "web/thumbnail_jobs.hpp"

namespace corvid {

// What every connection of the server shares: the application state, the page, the access
// gate (a no-op without a password), the id generator of tasks and saved prompts, this
// machine's name for the host rule, the caches of task images and their thumbnails (and the
// thumbnails that failed), a small pool for blocking work (reading and decoding images) so
// that it never runs on the network threads, and the conversion pool that makes thumbnails.
struct ServerContext {
  // How long a page may take to accept one message before it is closed.
  static constexpr std::chrono::milliseconds kSendDeadline{60'000};
  // How long a new connection may take to send its first whole request before it is closed.
  static constexpr std::chrono::milliseconds kFirstRequestDeadline{10'000};
  // How many bytes of messages a page may leave unsent before it is closed.
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{512} * 1024 * 1024;
  // The thumbnails of many gallery pages (what one weighs: bench/README.md, bench_thumbnails).
  static constexpr std::size_t kThumbnailBudget = 64 * 1024 * 1024;

  ServerContext(std::shared_ptr<AppState> state_value, std::string_view page_value,
                std::shared_ptr<ConversionPool> conversions_value)
      : state(std::move(state_value)),
        page(page_value),
        access(state->access_password, login_window()),
        conversions(std::move(conversions_value)) {}

  std::shared_ptr<AppState> state;
  std::string_view page;
  AccessGate access;
  UlidGenerator ids;
  MachineNames machine_names = this_machine_names();
  std::shared_ptr<ImageCache> images = std::make_shared<ImageCache>();
  std::shared_ptr<ImageCache> thumbnails = std::make_shared<ImageCache>(kThumbnailBudget);
  ThumbnailJobs thumbnail_jobs;
  FailedThumbnails failed_thumbnails;
  ThumbnailJobs reference_thumbnail_jobs;  // keyed by "{n}/{id}"
  std::shared_ptr<ConversionPool> conversions;
  boost::asio::thread_pool blocking_pool{4};
  std::chrono::milliseconds send_deadline = page_send_deadline();
  std::size_t max_queued_bytes = page_queue_byte_limit();
  std::chrono::milliseconds first_request_deadline = first_request_deadline_setting();

  // kSendDeadline, or CORVID_SEND_TIMEOUT_MS (a positive whole number) for tests.
  static std::chrono::milliseconds page_send_deadline() {
    const auto milliseconds = positive_number_from_environment("CORVID_SEND_TIMEOUT_MS");
    return milliseconds ? std::chrono::milliseconds(*milliseconds) : kSendDeadline;
  }

  // kFirstRequestDeadline, or CORVID_FIRST_REQUEST_TIMEOUT_MS (a positive whole number) for
  // tests.
  static std::chrono::milliseconds first_request_deadline_setting() {
    const auto milliseconds = positive_number_from_environment("CORVID_FIRST_REQUEST_TIMEOUT_MS");
    return milliseconds ? std::chrono::milliseconds(*milliseconds) : kFirstRequestDeadline;
  }

  // kMaxQueuedBytes, or CORVID_MAX_QUEUED_BYTES (a positive whole number) for tests.
  static std::size_t page_queue_byte_limit() {
    const auto bytes = positive_number_from_environment("CORVID_MAX_QUEUED_BYTES");
    return bytes ? static_cast<std::size_t>(*bytes) : kMaxQueuedBytes;
  }

  // A whole positive decimal number in the variable; nullopt when it is unset or anything else.
  static std::optional<long long> positive_number_from_environment(const char* name) {
    const char* configured = std::getenv(name);
    if (configured == nullptr)
      return std::nullopt;
    const std::string_view text(configured);
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc{} || end != text.data() + text.size() || number <= 0)
      return std::nullopt;
    return number;
  }
};

}  // namespace corvid
