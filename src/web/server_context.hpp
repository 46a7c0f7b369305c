#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/environment_knobs.hpp"
#include "engine/app_state.hpp"
#include "engine/conversion_pool.hpp"
#include "web/access/access_gate.hpp"
#include "web/access/host_rule.hpp"
#include "web/failed_thumbnails.hpp"
#include "web/image_cache.hpp"
#include "web/thumbnail_jobs.hpp"

namespace corvid {

// What every connection of the server shares: the application state, the page, the access
// gate (a no-op without a password), this machine's name for the host rule, the caches of
// task images and their thumbnails (and the thumbnails that failed), a small pool for
// blocking work (reading and decoding images) so that it never runs on the network threads,
// and the conversion pool that makes thumbnails.
struct ServerContext {
  // The thumbnails of many gallery pages (what one weighs: bench/README.md, bench_thumbnails).
  static constexpr std::size_t kThumbnailBudget = 64 * 1024 * 1024;

  ServerContext(std::shared_ptr<AppState> state_value, std::string_view page_value,
                std::shared_ptr<ConversionPool> conversions_value)
      : state(std::move(state_value)),
        page(page_value),
        access(state->config.access_password(), login_window()),
        conversions(std::move(conversions_value)) {}

  std::shared_ptr<AppState> state;
  std::string_view page;
  AccessGate access;
  MachineNames machine_names = this_machine_names();
  std::shared_ptr<ImageCache> images = std::make_shared<ImageCache>();
  std::shared_ptr<ImageCache> thumbnails = std::make_shared<ImageCache>(kThumbnailBudget);
  ThumbnailJobs thumbnail_jobs;
  FailedThumbnails failed_thumbnails;
  ThumbnailJobs reference_thumbnail_jobs;  // keyed by "{n}/{id}"
  std::shared_ptr<ConversionPool> conversions;
  boost::asio::thread_pool blocking_pool{4};
  // The deadlines and the queue bound of pages (core/environment_knobs.hpp).
  std::chrono::milliseconds send_deadline = read_knob(kSendTimeoutKnob);
  std::size_t max_queued_bytes = read_knob(kMaxQueuedBytesKnob);
  std::chrono::milliseconds first_request_deadline = read_knob(kFirstRequestTimeoutKnob);
};

}  // namespace corvid
