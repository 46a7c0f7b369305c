#include "engine/conversion_pool.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>

#include "image/image_conversion.hpp"
#include "image/webp_thumbnail.hpp"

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
  std::vector<std::uint8_t> thumbnail;
  auto converted = convert_to_webp(answer_base64, budget, &thumbnail);
  ConvertedImage result;
  if (converted && !thumbnail.empty())
    result.thumbnail = std::make_shared<const std::vector<std::uint8_t>>(std::move(thumbnail));
  result.data_url = std::make_shared<const std::string>(image_data_url(answer_base64, converted));
  // Freed before the job ends, so that the memory it leaves is given back with the rest.
  std::string().swap(answer_base64);
  if (!converted)
    result.error = std::move(converted.error());
  co_return result;
}

asio::awaitable<std::optional<std::expected<SharedBytes, std::string>>> thumbnail_here(
    ConversionPool::ImageReader read_image, MemoryBudget* budget, IdleMemoryRelease& release) {
  const IdleMemoryRelease::Job job(release);
  std::optional<SharedBytes> image_file = read_image();
  if (!image_file)
    co_return std::nullopt;
  auto encoded = make_thumbnail(**image_file, budget);
  image_file.reset();
  if (!encoded)
    co_return std::unexpected(std::move(encoded.error()));
  const auto bytes = encoded->bytes();
  co_return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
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
