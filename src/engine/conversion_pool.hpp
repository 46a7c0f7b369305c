#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/memory_budget.hpp"
#include "engine/idle_memory_release.hpp"
#include "image/image_conversion.hpp"

namespace corvid {

// The threads that decode and re-encode result images and make their thumbnails. Converting a
// large image takes seconds of CPU; on the network threads it would stall every page's
// messages meanwhile, so it runs here (one thread per core) and the awaiting coroutine resumes
// on its own executor.
//
// Every job first reserves, from one budget of decoded bytes, the most it will hold (pixels,
// decoder and encoder buffers) and waits on its pool thread while that does not fit, so that
// neither many large results at once nor a small file claiming a huge image can take more
// memory than the budget; a job larger than the whole budget runs alone.
class ConversionPool {
 public:
  static constexpr std::uint64_t kDefaultDecodeBudget = std::uint64_t{1} << 30;

  explicit ConversionPool(std::size_t threads = default_thread_count(),
                          std::uint64_t decode_budget_bytes = kDefaultDecodeBudget);
  ~ConversionPool();
  ConversionPool(const ConversionPool&) = delete;
  ConversionPool& operator=(const ConversionPool&) = delete;

  // Converts the service's Base64 image to its stored form. Holds no lock.
  boost::asio::awaitable<ConvertedImage> convert(std::string answer_base64);
  // Reads a stored image file with `read_image` and makes its gallery thumbnail (a small lossy
  // WebP), both on a pool thread: a gallery asks for dozens at once, and read ahead they would
  // all be held in memory while they wait for a thread. nullopt when `read_image` finds none;
  // otherwise the thumbnail, or why the file could not be decoded. Holds no lock but what
  // `read_image` takes.
  using ImageReader = std::function<std::optional<SharedBytes>()>;
  boost::asio::awaitable<std::optional<std::expected<SharedBytes, std::string>>> thumbnail(
      ImageReader read_image);

  // Runs `work` on a pool thread some time later (say, a file write that no one waits for).
  void post(std::function<void()> work);

  static std::size_t default_thread_count();

  const MemoryBudget& decode_budget() const { return budget_; }

 private:
  MemoryBudget budget_;  // outlives the pool's threads, which join first
  boost::asio::thread_pool pool_;
  IdleMemoryRelease release_;  // of the memory the pool's jobs leave free
};

}  // namespace corvid
