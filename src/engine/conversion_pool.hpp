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

#include "core/task.hpp"

namespace corvid {

// A result image as it is to be stored.
struct ConvertedImage {
  SharedText data_url;               // "data:image/webp;base64,..." or the JPEG-labelled fallback
  std::optional<std::string> error;  // why the fallback form was produced; none after a conversion
};

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The threads that decode and re-encode result images and make their thumbnails. Converting a
// large image takes seconds of CPU; on the network threads it would stall every page's
// messages meanwhile, so it runs here (one thread per core) and the awaiting coroutine resumes
// on its own executor.
class ConversionPool {
 public:
  explicit ConversionPool(std::size_t threads = default_thread_count());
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

  static std::size_t default_thread_count();

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace corvid
