// A process whose serving ends must say so and end with a failing status, so that a supervisor
// restarts it instead of taking the end for a normal stop.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "app/startup.hpp"

namespace corvid {
namespace {

class ServeForeverDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ServeForeverDeathTest, HandlerThatThrowsEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        boost::asio::io_context io;
        // As in the program, work is never running out, so only the throw can end serving.
        auto work = boost::asio::make_work_guard(io);
        boost::asio::post(io, [] { throw std::runtime_error("磁盘已满"); });
        serve_forever(io);
      },
      ::testing::ExitedWithCode(1), "^服务异常退出: 磁盘已满\n$");
}

TEST_F(ServeForeverDeathTest, LoopWithoutWorkEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        boost::asio::io_context io;
        serve_forever(io);
      },
      ::testing::ExitedWithCode(1), "^服务异常退出: 事件循环意外结束\n$");
}

}  // namespace
}  // namespace corvid
