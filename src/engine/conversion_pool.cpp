#include "engine/conversion_pool.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>

#include "image/image_conversion.hpp"

namespace corvid {

namespace asio = boost::asio;

ConversionPool::ConversionPool(std::size_t threads, std::uint64_t decode_budget_bytes)
    : budget_(decode_budget_bytes),
      pool_(std::max<std::size_t>(threads, 1)),
      release_(pool_.get_executor()) {}

ConversionPool::~ConversionPool() {
  // Every job, and a release set by the last, ends before the members they use go away.
  pool_.join();
}

void ConversionPool::post(std::function<void()> work) {
  asio::post(pool_, std::move(work));
}

std::size_t ConversionPool::default_thread_count() {
  return std::max(1U, std::thread::hardware_concurrency());
}

namespace {

// Runs on a pool thread. A plain coroutine with its input as a parameter, not a lambda: g++ 12
// coroutines (src/README.md).
asio::awaitable<ConvertedImage> convert_here(std::string answer_base64, MemoryBudget* budget,
                                             IdleMemoryRelease& release) {
  const IdleMemoryRelease::Job job(release);
  ConvertedImage result = convert_result_image(std::move(answer_base64), budget);
  co_return result;
}

asio::awaitable<std::optional<std::expected<SharedBytes, std::string>>> thumbnail_here(
    ConversionPool::ImageReader read_image, MemoryBudget* budget, IdleMemoryRelease& release) {
  const IdleMemoryRelease::Job job(release);
  std::optional<SharedBytes> image_file = read_image();
  if (!image_file)
    co_return std::nullopt;
  auto thumbnail = gallery_thumbnail(std::move(*image_file), budget);
  co_return thumbnail;
}

}  // namespace

asio::awaitable<ConvertedImage> ConversionPool::convert(std::string answer_base64) {
  // co_spawn hands the result back through the awaiting coroutine's executor, so the caller
  // continues on the io_context, not on a pool thread.
  ConvertedImage result = co_await asio::co_spawn(
      pool_.get_executor(), convert_here(std::move(answer_base64), &budget_, release_),
      asio::use_awaitable);
  co_return result;
}

asio::awaitable<std::optional<std::expected<SharedBytes, std::string>>> ConversionPool::thumbnail(
    ImageReader read_image) {
  auto making = asio::co_spawn(pool_.get_executor(),
                               thumbnail_here(std::move(read_image), &budget_, release_),
                               asio::use_awaitable);
  auto result = co_await std::move(making);
  co_return result;
}

}  // namespace corvid
