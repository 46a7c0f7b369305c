// Result images convert off the network threads.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "core/base64.hpp"
#include "engine/conversion_pool.hpp"
#include "support/test_images.hpp"

namespace corvid::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Both coroutines run on the test's own thread inside io.run(), so the tick can only count if
// convert() gives that thread up while it works.
TEST(ConversionPool, NetworkThreadKeepsServingWhileALargeImageConverts) {
  // A single network thread: if the conversion ran on it, nothing else would run meanwhile.
  asio::io_context io;
  ConversionPool pool(2);
  std::string base64 = base64_encode(make_jpeg(1024, 1024));
  std::atomic<bool> converting = true;
  std::atomic<int> served_meanwhile = 0;
  std::thread::id io_thread;
  std::thread::id resumed_on;

  auto conversion = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<ConvertedImage> {
        io_thread = std::this_thread::get_id();
        ConvertedImage image = co_await pool.convert(base64);
        resumed_on = std::this_thread::get_id();
        converting = false;
        co_return image;
      },
      asio::use_future);
  // Other work of the same thread: a 5 ms tick that counts while the conversion is going.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        while (converting) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
          // The conversion may end during the 5 ms wait, so the flag is read again and that last
          // tick is left out.
          if (converting)
            ++served_meanwhile;
        }
      },
      asio::use_future);
  // Neither coroutine has run before this call. It returns once both have ended, so the locals
  // they capture by reference outlive them. Waiting on the future first would block for good.
  io.run();

  ConvertedImage image = conversion.get();
  EXPECT_FALSE(image.error);
  EXPECT_TRUE(image.data_url->starts_with("data:image/webp;base64,"));
  EXPECT_EQ(resumed_on, io_thread);
  // A counted tick takes at least 5 ms, so five of them need a conversion of at least 25 ms, which
  // the large image has to provide.
  EXPECT_GE(served_meanwhile.load(), 5);
}

TEST(ConversionPool, FailedConversionGivesTheFallbackAndItsReason) {
  asio::io_context io;
  ConversionPool pool(1);
  auto result = asio::co_spawn(io, pool.convert("bm90IGFuIGltYWdl"), asio::use_future);
  io.run();
  ConvertedImage image = result.get();
  // The fallback is the input text unchanged under a JPEG label, so data_url is set even though
  // error is too.
  EXPECT_EQ(*image.data_url, "data:image/jpeg;base64,bm90IGFuIGltYWdl");
  ASSERT_TRUE(image.error);
  EXPECT_TRUE(image.error->starts_with("图片解码失败: ")) << *image.error;
}

}  // namespace
}  // namespace corvid::test
